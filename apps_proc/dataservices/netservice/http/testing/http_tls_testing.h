// TLS peers of the network tests: the key manager loaded as start-up
// loads it, a test CA with server certificates made by openssl at run
// time, and the clock set to now (certificates are checked against it).
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "efs.h"
#include "net_ssl_testing.h"
#include "time_genoff.h"
#include "time_of_day.h"

namespace http_test {

using net_ssl_test::key_manager_up;

// A test CA (ca.pem) and a server certificate it signed (srv.pem, srv.key)
// whose subjectAltName is san ("DNS:peer.test", "IP:10.0.2.2").
struct Certs {
    std::string dir;
    bool ok = false;
    explicit Certs(const std::string &d, const std::string &san = "DNS:peer.test") : dir(d) {
        const std::string cmd =
            "cd " + d + " && printf 'subjectAltName=" + san + "\\n' > ext && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 60 -subj /CN=zv-test-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
            "-subj /CN=peer.test && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 "
            "-extfile ext";
        ok = system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }
};

using net_ssl_test::set_clock_now;

}  // namespace http_test
