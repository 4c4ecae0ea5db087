// validate_cases.h: the one table of configuration files that the daemon's
// check refuses or points out, shared by the tests of the daemon's start,
// of its restart while users chat, and of quelbyctl checkconf. Each case is
// a few lines added at the end of a working test configuration, which has 9
// lines: the first added line is line 10.
#pragma once

#include <string>
#include <vector>

namespace qbt {

struct validate_case {
    const char *what;
    std::string extra;               // lines added to a working configuration
    bool refused;                    // the daemon refuses to start or restart with it
    std::string message;             // the refusal, or the warning that only checkconf prints
    std::string start_message = "";  // at the start, when another message comes first
};

/** A serverpassword longer than the daemon holds (127 characters). */
inline std::string long_password() { return std::string(140, 'P') + "wordsecret"; }

inline std::vector<validate_case> validate_cases() {
    return {
        {"port above 65535", "userport 70000\n", true, "ERROR: Invalid port values specified"},
        {"port zero", "serverport 0\n", true, "ERROR: Invalid port values specified"},
        {"serverport -1 without a name", "serverport -1\nservername \"\"\n", true,
         "ERROR: serverport -1 needs a servername"},
        {"header length below 1", "minheaderlength 0\n", true,
         "quelbysrv.conf:10: minheaderlength 0 is less than 1"},
        {"receive buffer below the header", "initialmsgbufsize 4\n", true,
         "quelbysrv.conf:10: initialmsgbufsize 4 is less than 12"},
        {"negative largest frame", "maxmsgsize -5\n", true,
         "quelbysrv.conf:10: maxmsgsize -5 is less than 12"},
        {"send queue below a relayed frame", "maxsendqueue 100\n", true,
         "quelbysrv.conf:10: maxsendqueue 100 is less than 8357"},
        {"frame too big for the send queue", "maxsendqueue 9000\nmaxmsgsize 9000\n", true,
         "quelbysrv.conf:10: maxsendqueue 9000 is less than 9165"},
        {"ban list in a missing directory", "banlist /no/such/dir/bans\n", true,
         "quelbysrv.conf:10: ban list /no/such/dir/bans is unusable"},
        {"log file in a missing directory", "logfile /no/such/dir/q.log\n", true,
         "quelbysrv.conf:10: log file /no/such/dir/q.log cannot be created",
         "Error opening log file\n: "},
        {"password too long", "serverpassword " + long_password() + "\n", true,
         "quelbysrv.conf:10: serverpassword is 150 characters long"},
        {"admin password equal to the server password", "adminpassword secret\n", true,
         "quelbysrv.conf:10: adminpassword is the serverpassword: every link could administer"},
        {"certificate name without an admin password", "tlsadmincn admins\n", true,
         "quelbysrv.conf:10: tlsadmincn needs adminpassword"},
        {"certificate name without mutual TLS", "adminpassword other\ntlsadmincn admins\n", true,
         "quelbysrv.conf:11: tlsadmincn needs tlsserverport and tlscafile"},
        {"listen address that is no address", "useraddress localhost\n", true,
         "quelbysrv.conf:10: useraddress 'localhost' is no IPv4 or IPv6 address"},
        {"IPv6 prefix longer than an address", "ipv6prefix 129\n", true,
         "quelbysrv.conf:10: ipv6prefix 129 is no prefix length"},
        {"negative IPv6 prefix", "ipv6prefix -1\n", true,
         "quelbysrv.conf:10: ipv6prefix -1 is no prefix length"},
        {"lock-out exemption that is no address", "lockoutexempt \"192.0.2.1, host.example\"\n",
         true, "quelbysrv.conf:10: lockoutexempt 'host.example' is no address or prefix"},
        {"metrics address that is no address", "metricsaddresses \"::1, 10.0.0.0/33\"\n", true,
         "quelbysrv.conf:10: metricsaddresses '10.0.0.0/33' is no address or prefix"},
        {"metrics port beside the user port", "metricsport 7000\nuserport 7000\n", true,
         "quelbysrv.conf:10: metricsport 7000 is no port from 1 to 65535 that no other port has"},
        {"lock-out of no time", "lockoutseconds 0\n", true,
         "quelbysrv.conf:10: lockoutseconds 0 is less than 1"},
        {"typo in a keyword", "maxmsgsiz 100\n", true, "ERROR: Unknown option 'maxmsgsiz'\n"},
        {"value on the next line", "maxmsgsize\n100\n", true,
         "ERROR: Invalid parameter for 'maxmsgsize' option\n"},
        {"size with a suffix", "maxmsgsize 16k\n", false,
         "quelbysrv.conf:10: warning: maxmsgsize '16k' is read as 16"},
        {"switch as a word", "\nlogmessages yes\n", false,
         "quelbysrv.conf:11: warning: logmessages 'yes' is read as 0"},
    };
}

}  // namespace qbt
