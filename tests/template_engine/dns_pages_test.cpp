// The DNS zones and zone records pages rendered from the embedded templates with the contexts
// their handlers build: delete forms for every zone but the domain's own and every record but
// the SOA, error and notice together, the empty states, names reaching links and scripts only
// as attribute values.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/page_templates.hpp"

namespace dorvane {
namespace {

using tmpl::Json;

class DnsPages : public test::PageTemplates {
 protected:
  static Json server() {
    return {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}};
  }
};

using test::count_of;

Json zone(const std::string& name) { return {{"dn", "DC=" + name + ",CN=MicrosoftDNS"}, {"name", name}}; }

TEST_F(DnsPages, ZonesWithDeleteFormsForAllButTheDomainsOwn) {
  Json ctx = {{"server", server()},
              {"domain", "x.test"},
              {"zones", Json::array({zone("X.test"), zone("a'b\"<c>.test"), zone("x.test")})}};
  auto out = render("dns.html", ctx);
  EXPECT_NE(out.find("<title>DNS - DC &lt;One&gt; - Dorvane</title>"), std::string::npos);
  EXPECT_NE(out.find("DNS Management"), std::string::npos);
  EXPECT_NE(out.find("<th>Zone Name</th>"), std::string::npos);
  EXPECT_EQ(out.find("No DNS zones found"), std::string::npos);
  EXPECT_EQ(count_of(out, "View Records"), 3u);
  // Only the exact domain name loses its delete form; a case variant keeps it.
  EXPECT_EQ(count_of(out, "class=\"d-inline zone-delete-form\""), 2u);
  EXPECT_NE(out.find("action=\"/servers/7/dns-zones/X%2Etest/delete\" class=\"d-inline zone-delete-form\" data-zone=\"X.test\""),
            std::string::npos);
  EXPECT_EQ(out.find("/dns-zones/x%2Etest/delete"), std::string::npos);
  EXPECT_NE(out.find("href=\"/servers/7/dns/x%2Etest\""), std::string::npos);
  // A hostile name is escaped as an attribute value and percent-encoded in paths.
  EXPECT_NE(out.find("data-zone=\"a&#x27;b&quot;&lt;c&gt;.test\""), std::string::npos);
  EXPECT_NE(out.find("/servers/7/dns/a%27b%22%3Cc%3E%2Etest\""), std::string::npos);
  EXPECT_EQ(out.find("<c>"), std::string::npos);
  EXPECT_EQ(out.find("alert-danger"), std::string::npos);
  EXPECT_EQ(out.find("alert-info"), std::string::npos);
}

TEST_F(DnsPages, ErrorAndNoticeTogetherAndTheEmptyStates) {
  // After a creation whose re-listing could not connect: both alerts, an empty table, no domain.
  Json failed = {{"server", server()}, {"notice", "Zone a.test created."}, {"error", "Connection failed: x"}, {"zones", Json::array()}};
  auto out = render("dns.html", failed);
  auto error_at = out.find("alert alert-danger");
  auto notice_at = out.find("alert alert-info");
  ASSERT_NE(error_at, std::string::npos);
  ASSERT_NE(notice_at, std::string::npos);
  EXPECT_LT(error_at, notice_at);
  EXPECT_NE(out.find("Connection failed: x"), std::string::npos);
  EXPECT_NE(out.find("Zone a.test created."), std::string::npos);
  EXPECT_NE(out.find("<th>Zone Name</th>"), std::string::npos);
  EXPECT_EQ(out.find("No DNS zones found"), std::string::npos);

  // No zones and no error: the empty state; zones but no domain (no connection): no delete forms.
  out = render("dns.html", Json{{"server", server()}, {"domain", "x.test"}, {"zones", Json::array()}});
  EXPECT_NE(out.find("No DNS zones found"), std::string::npos);
  EXPECT_NE(out.find("Make sure the bind account has read access to the DNS partition."), std::string::npos);
  EXPECT_EQ(out.find("<th>Zone Name</th>"), std::string::npos);
  out = render("dns.html", Json{{"server", server()}, {"error", "e"}, {"zones", Json::array({zone("b.test")})}});
  EXPECT_NE(out.find("b.test"), std::string::npos);
  EXPECT_EQ(out.find("zone-delete-form\""), std::string::npos);
}

Json record(const std::string& node, const std::string& type, const std::string& value, int ttl, const std::string& hex) {
  return {{"node_name", node}, {"record_type", type}, {"value", value}, {"ttl", ttl}, {"raw_hex", hex}};
}

TEST_F(DnsPages, ZoneRecordsWithTheirBadgesAndDeleteFormsButForTheSoa) {
  Json nodes = Json::array({
      Json{{"name", "@"}, {"records", Json::array({record("@", "SOA", "(zone authority)", 3600, "aa"), record("@", "NS", "dc1.x.test", 3600, "bb")})}},
      Json{{"name", "w<w>"}, {"records", Json::array({record("w<w>", "A", "10.0.0.1", 5, "cc"), record("w<w>", "TYPE99", "0102", 60, "dd")})}},
      Json{{"name", "undecodable"}, {"records", Json::array()}},
  });
  auto out = render("dns_zone.html", Json{{"server", server()}, {"zone_name", "a b.test"}, {"nodes", nodes}});
  EXPECT_NE(out.find("<title>a b.test - DNS - DC &lt;One&gt; - Dorvane</title>"), std::string::npos);
  EXPECT_NE(out.find("<a href=\"/servers/7/dns\">DNS</a>"), std::string::npos);
  EXPECT_EQ(count_of(out, "<tr>"), 2u);  // the head and the SOA record; the other three carry their values
  EXPECT_EQ(count_of(out, "<tr data-node="), 3u);
  EXPECT_NE(out.find("<code class=\"text-primary\">@</code>"), std::string::npos);
  EXPECT_NE(out.find("<code class=\"text-body\">w&lt;w&gt;</code>"), std::string::npos);
  EXPECT_NE(out.find("<span class=\"badge bg-dark\">SOA</span>"), std::string::npos);
  EXPECT_NE(out.find("<span class=\"badge bg-primary\">A</span>"), std::string::npos);
  EXPECT_NE(out.find("<span class=\"badge bg-light text-dark border\">TYPE99</span>"), std::string::npos);
  EXPECT_NE(out.find(">5s</span>"), std::string::npos);
  // Every record but the SOA has a delete button, which sends the one form around the table with
  // its row's node and record (the layout's script fills them in).
  EXPECT_EQ(count_of(out, "title=\"Delete record\" data-row-form>"), 3u);
  EXPECT_EQ(count_of(out, "<form "), 3u);  // the log-out form, the rows' form and the add dialog's
  EXPECT_NE(out.find("<form id=\"rowAction\" method=\"post\" action=\"/servers/7/dns/a%20b%2Etest/delete\" class=\"record-delete-form\">\n"
                     "<input type=\"hidden\" name=\"node_name\" data-fill=\"node\">\n"
                     "<input type=\"hidden\" name=\"raw_hex\" data-fill=\"raw-hex\">"),
            std::string::npos);
  EXPECT_NE(out.find("<tr data-node=\"w&lt;w&gt;\" data-raw-hex=\"cc\" data-record-type=\"A\">"), std::string::npos);
  EXPECT_EQ(out.find("value=\"cc\""), std::string::npos);
  EXPECT_NE(out.find("action=\"/servers/7/dns/a%20b%2Etest/add\""), std::string::npos);
  EXPECT_EQ(out.find("No records found in this zone"), std::string::npos);
}

TEST_F(DnsPages, ZoneRecordsEmptyStateHeadWithoutRowsAndError) {
  auto out = render("dns_zone.html", Json{{"server", server()}, {"zone_name", "z.test"}, {"nodes", Json::array()}});
  EXPECT_NE(out.find("No records found in this zone"), std::string::npos);
  EXPECT_EQ(out.find("<th>Type</th>"), std::string::npos);

  Json no_rows = Json::array({Json{{"name", "a"}, {"records", Json::array()}}});
  out = render("dns_zone.html", Json{{"server", server()}, {"zone_name", "z.test"}, {"nodes", no_rows}});
  EXPECT_NE(out.find("<th>Type</th>"), std::string::npos);
  EXPECT_EQ(count_of(out, "<tr>"), 1u);
  EXPECT_EQ(count_of(out, "<tr"), 1u);
  EXPECT_EQ(out.find("No records found in this zone"), std::string::npos);

  out = render("dns_zone.html", Json{{"server", server()}, {"zone_name", "z.test"}, {"nodes", Json::array()}, {"error", "Zone 'z.test' not found"}});
  EXPECT_NE(out.find("alert alert-danger"), std::string::npos);
  EXPECT_NE(out.find("Zone &#x27;z.test&#x27; not found"), std::string::npos);
  EXPECT_NE(out.find("<th>Type</th>"), std::string::npos);
  EXPECT_EQ(out.find("No records found in this zone"), std::string::npos);
}

}  // namespace
}  // namespace dorvane
