#pragma once
// The registered domain controllers (`servers`). The bind password column holds the sealed
// form of the password (see secrets/secret_box.hpp); a `Server` read here carries it as
// stored, and `reveal_bind_password` gives the plain text right before a bind, and only then.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/audit.hpp"
#include "db/pool.hpp"
#include "db/records.hpp"
#include "secrets/secret_box.hpp"
#include "util/result.hpp"

namespace dorvane::db {

namespace asio = boost::asio;

inline constexpr std::string_view kListServers = "SELECT * FROM servers ORDER BY name";
inline constexpr std::string_view kSelectServer = "SELECT * FROM servers WHERE id = ?";
inline constexpr std::string_view kInsertServer =
    "INSERT INTO servers (name, ldap_url, bind_dn, bind_password, skip_tls) VALUES (?, ?, ?, ?, ?)";
inline constexpr std::string_view kUpdateServerKeepPassword =
    "UPDATE servers SET name=?, ldap_url=?, bind_dn=?, skip_tls=? WHERE id=?";
inline constexpr std::string_view kUpdateServer =
    "UPDATE servers SET name=?, ldap_url=?, bind_dn=?, bind_password=?, skip_tls=? WHERE id=?";
inline constexpr std::string_view kDeleteServer = "DELETE FROM servers WHERE id = ?";
inline constexpr std::string_view kSelectServerTarget = "SELECT ldap_url, bind_dn, skip_tls FROM servers WHERE id = ?";

// The refusal of an edit that would hand the stored bind password to a peer it was not typed
// for: the password must be typed again whenever the URL or the bind DN changes, and when the
// edit turns certificate checks off (from then on any peer that answers gets it).
inline constexpr std::string_view kBindPasswordRequired =
    "Enter the bind password again when the URL or bind DN changes or certificate checks are turned off";

// Every server in SQLite's text order of the names.
asio::awaitable<Result<std::vector<Server>>> list_servers(Pool& pool);

// The server of that id; none when there is no row.
asio::awaitable<Result<std::optional<Server>>> find_server(Pool& pool, int64_t id);

// Each change below is written together with its audit row `audit` in one transaction (see
// run_audited); a change that fails gets its failure row. Each gives the change's outcome.

// Inserts the server; its bind password is sealed first.
asio::awaitable<Status> insert_server(Pool& pool, const secrets::SecretBox& box, Server server, AuditRecord audit);

// Updates the server of `server.id`. An empty bind password keeps the stored one, but only
// while the URL and the bind DN stay as stored and certificate checks are not being turned
// off (skip_tls stored false, edited true): otherwise nothing is written and the outcome is
// kBindPasswordRequired. A stored password that is still plain text (written before
// encryption) is sealed on the way. An id without a row changes nothing and is no failure.
asio::awaitable<Status> update_server(Pool& pool, const secrets::SecretBox& box, Server server, AuditRecord audit);

// Deletes the server of that id; an id without a row is no failure.
asio::awaitable<Status> delete_server(Pool& pool, int64_t id, AuditRecord audit);

// Replaces the stored bind password of the record with its plain text, for the bind. Fails
// with a text that names the secret key when the value was sealed under another key.
Status reveal_bind_password(const secrets::SecretBox& box, Server& server);

}  // namespace dorvane::db
