#include "directory/lookups.hpp"

#include "directory/account_control.hpp"

#include <fmt/format.h>

#include <optional>

namespace dorvane::directory {

asio::awaitable<Result<std::vector<Entry>>> search_entries(Handle& handle, std::string base, Scope scope,
                                                           std::string filter, std::vector<std::string> attrs) {
  auto out = co_await handle.search(std::move(base), scope, std::move(filter), std::move(attrs));
  if (!out) co_return fail(out.error());
  if (out->result.rc != 0) co_return fail(result_error(out->result).text);
  co_return std::move(out->entries);
}

asio::awaitable<Result<Entry>> read_entry(Handle& handle, std::string dn, std::vector<std::string> attrs) {
  auto entries = co_await search_entries(handle, dn, Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (entries->empty()) co_return fail(fmt::format("{} not found", dn));
  co_return std::move(entries->front());
}

namespace {

// The first entry's DN; with `ambiguous` given, more than one entry fails with that text.
asio::awaitable<Result<std::string>> find_dn_by_name(Handle& handle, std::string base_dn, std::string filter,
                                                     std::string not_found, std::optional<std::string> ambiguous) {
  // (Attribute lists are named locals: g++ 12 rejects a braced list inside co_await.)
  std::vector<std::string> attrs{"dn"};
  auto entries = co_await search_entries(handle, std::move(base_dn), Scope::Subtree, std::move(filter), std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (entries->empty()) co_return fail(std::move(not_found));
  if (ambiguous && entries->size() > 1) co_return fail(std::move(*ambiguous));
  co_return std::move(entries->front().dn);
}

}  // namespace

asio::awaitable<Result<std::string>> find_user_dn(Handle& handle, std::string base_dn, std::string name) {
  return find_dn_by_name(handle, std::move(base_dn),
                         user_named_filter(name),
                         fmt::format("User '{}' not found", name), std::nullopt);
}

asio::awaitable<Result<std::string>> find_group_dn(Handle& handle, std::string base_dn, std::string name) {
  return find_dn_by_name(handle, std::move(base_dn),
                         group_named_filter(name),
                         fmt::format("Group '{}' not found", name), std::nullopt);
}

asio::awaitable<Result<std::string>> find_computer_dn(Handle& handle, std::string base_dn, std::string name) {
  return find_dn_by_name(handle, std::move(base_dn),
                         computer_named_filter(name),
                         fmt::format("Computer '{}' not found", name), std::nullopt);
}

asio::awaitable<Result<std::string>> find_only_computer_dn(Handle& handle, std::string base_dn, std::string name) {
  return find_dn_by_name(handle, std::move(base_dn), computer_named_filter(name),
                         fmt::format("Computer '{}' not found", name),
                         fmt::format("More than one computer is named '{}'", name));
}

std::vector<std::string> zone_containers(std::string_view base_dn) {
  return {fmt::format("CN=MicrosoftDNS,DC=DomainDnsZones,{}", base_dn),
          fmt::format("CN=MicrosoftDNS,CN=System,{}", base_dn), fmt::format("DC=DomainDnsZones,{}", base_dn)};
}

// A container another DC holds (a partition this DC does not keep) holds no zone here either.
constexpr int kReferral = 10;

asio::awaitable<Result<std::string>> find_zone_dn(Handle& handle, std::string base_dn, std::string zone) {
  const std::string filter = dns_zone_named_filter(zone);
  const std::vector<std::string> containers = zone_containers(base_dn);
  // A container that is missing only means the zone is not there; any other failure means the
  // look-up could not tell, and is what the caller is told when no container holds the zone.
  std::optional<std::string> failed;
  for (const auto& container : containers) {
    std::vector<std::string> attrs{"dc"};
    auto out = co_await handle.search(container, Scope::OneLevel, filter, std::move(attrs));
    if (out && out->result.rc == 0) {
      if (!out->entries.empty()) co_return std::move(out->entries.front().dn);
      continue;
    }
    const Error error = out ? result_error(out->result) : std::move(out).take_error();
    const bool missing = error.code == ldap::result_code::kNoSuchObject || error.code == kReferral;
    if (!missing && !failed) failed = error.text;
  }
  // A connection that ended on the way says why (abandoned by its caller, a deadline) better
  // than the search it cut short.
  if (failed) co_return fail(handle.ended().value_or(std::move(*failed)));
  co_return fail(fmt::format("Zone '{}' not found", zone));
}

asio::awaitable<Result<int64_t>> read_user_account_control(Handle& handle, std::string dn) {
  std::vector<std::string> attrs{"userAccountControl"};
  auto entries = co_await search_entries(handle, dn, Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  std::optional<int64_t> value;
  if (!entries->empty()) value = account_control(entries->front());
  if (!value) co_return unreadable_account_control(dn);
  co_return *value;
}

}  // namespace dorvane::directory
