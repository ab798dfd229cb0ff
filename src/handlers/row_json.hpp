#pragma once
// The page JSON of the directory's rows and of the store's records: one object per row, its keys
// in the order of the row's fields. A row given as an rvalue may give up its texts to the value
// instead of copying them.
#include "db/records.hpp"
#include "handlers/page.hpp"

namespace dorvane::directory {
struct ComputerRow;
struct DnNameRow;
struct DnsNodeRow;
struct DnsRecordRow;
struct GpLinkEntry;
struct GpoLinkRow;
struct GpoRow;
struct GroupRow;
struct OuRow;
struct PasswordPolicy;
struct UserRow;
}  // namespace dorvane::directory

namespace dorvane::pages {

Json to_json(const directory::UserRow& row);
Json to_json(directory::UserRow&& row);  // the texts moved into the value
Json to_json(const directory::GroupRow& row);
Json to_json(const directory::ComputerRow& row);
Json to_json(const directory::OuRow& row);
Json to_json(const directory::DnNameRow& row);
Json to_json(const directory::GpoRow& row);
Json to_json(const directory::GpoLinkRow& row);
Json to_json(const directory::GpLinkEntry& link);
Json to_json(const directory::DnsRecordRow& row);
Json to_json(const directory::DnsNodeRow& node);  // its records as a list under "records"
Json to_json(const directory::PasswordPolicy& policy);

// A registered server as a page shows it: never with its bind password.
Json to_json(const Server& server);
Json to_json(const AuditEntry& entry);  // an absent server, name or detail as null

}  // namespace dorvane::pages
