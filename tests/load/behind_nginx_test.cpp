// Through a real nginx in front, set up as the README's "Behind a proxy" says (TLS with a
// self-made certificate, HTTP/2 to the browser, keep-alive to dorvane on loopback, the forwarding
// headers, DORVANE_TRUSTED_PROXIES): every client behind it has the proxy's address, yet six
// administrators signing in at once all get in, one client's failures make only that client
// wait, and a browser's Origin passes the cross-site check while another site's does not, whatever
// X-Forwarded-Host the client sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "load/load_tools.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using dorvane::test::Process;
using dorvane::test::RunningApp;
using dorvane::test::TempDir;

namespace {

const std::string kNginx = "/usr/sbin/nginx";
const std::string kProxyAddress = "127.0.0.61";

// The README's configuration, with the paths and ports of this test.
std::string nginx_config(const std::string& dir, uint16_t listen_port, uint16_t dorvane_port) {
  std::string d = dir + "/";
  return "daemon off;\n"
         "worker_processes 1;\n"
         "pid " + d + "nginx.pid;\n"
         "error_log " + d + "error.log;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + d + "body;\n"
         "  proxy_temp_path " + d + "proxy;\n"
         "  fastcgi_temp_path " + d + "fastcgi;\n"
         "  uwsgi_temp_path " + d + "uwsgi;\n"
         "  scgi_temp_path " + d + "scgi;\n"
         "  upstream dorvane {\n"
         "    server 127.0.0.1:" + std::to_string(dorvane_port) + ";\n"
         "    keepalive 16;\n"
         "  }\n"
         "  server {\n"
         "    listen " + kProxyAddress + ":" + std::to_string(listen_port) + " ssl http2;\n"
         "    ssl_certificate " + d + "dorvane.crt;\n"
         "    ssl_certificate_key " + d + "dorvane.key;\n"
         "    location / {\n"
         "      proxy_pass http://dorvane;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_set_header Host $http_host;\n"
         "      proxy_set_header X-Forwarded-Host $http_host;\n"
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "      proxy_set_header X-Forwarded-Proto $scheme;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// One sign-in through the proxy over HTTP/2, from the loopback address `from`: the status, or
// 0 when curl failed; the headers go to `headers` when given.
int sign_in(const std::string& url, const std::string& from, const std::string& password,
            const std::string& extra = "", std::string* headers = nullptr) {
  std::string cmd = "curl -s -k --http2 --max-time 60 -o /dev/null -D - -w 'STATUS %{http_code} %{http_version}' --interface " +
                    from + " " + extra + " --data-urlencode username=admin --data-urlencode 'password=" + password +
                    "' '" + url + "/login'";
  auto [rc, out] = load::shell(cmd);
  if (headers) *headers = out;
  auto at = out.rfind("STATUS ");
  if (rc != 0 || at == std::string::npos) return 0;
  return std::stoi(out.substr(at + 7));
}

TEST(BehindNginx, SixAdministratorsAtOnceAndOneFailingClientHoldsBackNoOneElse) {
  if (::access(kNginx.c_str(), X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/install-deps --test)";
  if (::geteuid() != 0) GTEST_SKIP() << "nginx is started as root here";
  RunningApp app(std::map<std::string, std::optional<std::string>>{{"DORVANE_TRUSTED_PROXIES", "127.0.0.1"},
                                                                    {"DORVANE_LISTEN", "127.0.0.1"}});
  ASSERT_FALSE(app.sign_in().empty());

  TempDir dir;
  // The workers run as another user: they need to reach the directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto [cert_rc, cert_out] = load::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + kProxyAddress +
                                         " -keyout '" + dir.file("dorvane.key") + "' -out '" + dir.file("dorvane.crt") +
                                         "' 2>&1");
  ASSERT_EQ(cert_rc, 0) << cert_out;
  uint16_t port = dorvane::test::free_port();
  std::ofstream(dir.file("nginx.conf")) << nginx_config(dir.path(), port, app.port());
  Process nginx({{kNginx, "-c", dir.file("nginx.conf"), "-p", dir.path(), "-e", dir.file("error.log")}, {}, dir.path()});
  const std::string url = "https://" + kProxyAddress + ":" + std::to_string(port);
  ASSERT_TRUE(load::eventually([&] { return load::shell("curl -s -k -o /dev/null " + url + "/login").first == 0; }, 10s))
      << load::shell("cat '" + dir.file("error.log") + "'").second;

  // HTTP/2 to the browser, and Secure cookies from https.
  std::string headers;
  EXPECT_EQ(sign_in(url, "127.0.0.62", "correct-horse-1", "", &headers), 303);
  EXPECT_NE(headers.find("STATUS 303 2"), std::string::npos) << headers;
  EXPECT_NE(headers.find("; Secure"), std::string::npos) << headers;
  // A browser's Origin (the host and port it used), without Sec-Fetch-Site: not cross-site.
  EXPECT_EQ(sign_in(url, "127.0.0.62", "correct-horse-1", "-H 'Origin: " + url + "'"), 303);
  // A client's own X-Forwarded-Host is not passed on as the proxy's: another site's Origin
  // stays cross-site.
  EXPECT_EQ(sign_in(url, "127.0.0.62", "correct-horse-1",
                    "-H 'X-Forwarded-Host: evil.example' -H 'Origin: https://evil.example'"),
            403);

  // Six administrators at once, each from its own address.
  std::vector<std::future<int>> six;
  for (int i = 0; i < 6; ++i)
    six.push_back(std::async(std::launch::async,
                             [&, i] { return sign_in(url, "127.0.0." + std::to_string(70 + i), "correct-horse-1"); }));
  int in = 0;
  for (auto& f : six) in += f.get() == 303 ? 1 : 0;

  // One client keeps failing: it waits; the others behind the same proxy do not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in(url, "127.0.0.63", "guess"), 200);
  EXPECT_EQ(sign_in(url, "127.0.0.63", "guess"), 429);
  int others = 0;
  for (int i = 0; i < 3; ++i) others += sign_in(url, "127.0.0." + std::to_string(80 + i), "correct-horse-1") == 303;

  std::string log = app.stdout_text();
  std::cout << "behind nginx: " << in << " of 6 administrators signed in at once; " << others
            << " of 3 others in while one client waits\n";
  EXPECT_EQ(in, 6);
  EXPECT_EQ(others, 3);
  EXPECT_NE(log.find("Failed sign-in from 127.0.0.63 via 127.0.0.1 for user 'admin'"), std::string::npos) << log;
  nginx.kill(SIGTERM);
  EXPECT_TRUE(nginx.wait(10s).has_value());
}

}  // namespace
