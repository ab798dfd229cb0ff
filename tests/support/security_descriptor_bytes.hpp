#pragma once
// Self-relative security descriptors holding a DACL alone (MS-DTYP 2.4.6), built byte by byte
// for the tests of the access check and of the changes that ask it, and the binary SIDs they name.
#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::test {

inline void put_le(std::string& out, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// S-1-{authority}-{sub...}.
inline std::string sid_bytes(const std::vector<uint32_t>& sub, uint8_t authority = 5) {
  std::string s{1, static_cast<char>(sub.size()), 0, 0, 0, 0, 0, static_cast<char>(authority)};
  for (uint32_t v : sub) put_le(s, v, 4);
  return s;
}

struct TestAce {
  uint8_t type = 0;  // 0 allowed, 1 denied, 5 allowed object, 6 denied object, ...
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;
  std::string object_type;  // 16 bytes, object ACEs only; empty for none
};

inline std::string ace_bytes(const TestAce& a) {
  std::string body;
  put_le(body, a.mask, 4);
  if (a.type == 5 || a.type == 6 || a.type == 7) {
    put_le(body, a.object_type.empty() ? 0 : 1, 4);
    body += a.object_type;
  }
  body += a.sid;
  std::string out{static_cast<char>(a.type), static_cast<char>(a.flags)};
  put_le(out, static_cast<uint32_t>(body.size() + 4), 2);
  return out + body;
}

// The descriptor with these ACEs in its DACL (or no DACL at all, `dacl_present` false).
inline std::string dacl_descriptor(const std::vector<TestAce>& aces, bool dacl_present = true) {
  std::string acl;
  for (const auto& a : aces) acl += ace_bytes(a);
  std::string out{1, 0};
  put_le(out, dacl_present ? 0x8004 : 0x8000, 2);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, dacl_present ? 20 : 0, 4);
  if (!dacl_present) return out;
  std::string header{4, 0};
  put_le(header, static_cast<uint32_t>(acl.size() + 8), 2);
  put_le(header, static_cast<uint32_t>(aces.size()), 2);
  put_le(header, 0, 2);
  return out + header + acl;
}

}  // namespace dorvane::test
