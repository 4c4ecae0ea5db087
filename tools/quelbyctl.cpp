// quelbyctl.cpp: the command line tool for quelbysrvd: chat on a user port,
// administer a daemon on its server port, link two daemons, and check a
// configuration file. This file only dispatches; each command lives in a
// ctl_*.cpp file of its own (see ctl.h).
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ctl.h"
#include "query_words.h"

#ifndef QUELBY_VERSION
#define QUELBY_VERSION "unknown"
#endif

namespace {

const char USAGE[] =
    "usage: quelbyctl COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "On the user port:\n"
    "  chat NAME                       chat interactively as NAME\n"
    "  send --from NAME --to NAME TEXT send one message ('*' is everybody)\n"
    "  listen NAME                     print the messages NAME receives\n"
    "On the server port (the password comes from QUELBY_ADMIN_PASSWORD or\n"
    "--admin-password-file, else from QUELBY_PASSWORD or --password-file):\n"
    "  clist                           list the connected users\n"
    "  kick NAME                       disconnect a user\n"
    "  restart                         make the daemon restart\n"
    "  ban list | ban add ADDR | ban del ADDR\n"
    "                                  show or edit the ban list\n"
    "  log [N] [--grep TEXT]           show the end of the log\n"
    "  log clear                       empty the log\n"
    "  stats [--json | --prometheus | --watch SECONDS]\n"
    "                                  show the daemon's counters\n"
    "  link HOST:PORT HOST:PORT --name NAME | link --config FILE\n"
    "                                  join two daemons\n"
    "Locally:\n"
    "  checkconf [FILE]                check a configuration file\n"
    "\n"
    "quelbyctl COMMAND --help describes each command; quelbyctl --version\n"
    "prints the version.\n";

/** Width of a query word's column in the help. */
constexpr size_t WORD_COLUMN = 10;

/** The usage, and the daemon's query words that the server port commands
 *  send, each with what it asks for, from the daemon's own list. */
std::string usage() {
    std::string text = USAGE;
    text += "\nThe server port's queries (see doc/protocol.md):\n";
#define QUELBY_HELP_LINE(word, counter, handler, rights, relay, lines, help)                      \
    text += "  " + std::string(#word) + std::string(WORD_COLUMN - sizeof #word + 1, ' ') + help + \
            "\n";
    QUELBY_QUERY_WORDS(QUELBY_HELP_LINE)
#undef QUELBY_HELP_LINE
    return text;
}

struct command {
    const char *word;
    int (*run)(int argc, char **argv);
};

const command COMMANDS[] = {
    {"chat", ctl::cmd_chat},     {"send", ctl::cmd_send},
    {"listen", ctl::cmd_listen}, {"clist", ctl::cmd_clist},
    {"kick", ctl::cmd_kick},     {"restart", ctl::cmd_restart},
    {"ban", ctl::cmd_ban},       {"log", ctl::cmd_log},
    {"link", ctl::cmd_link},     {"checkconf", ctl::cmd_checkconf},
    {"stats", ctl::cmd_stats},
};

}  // namespace

int main(int argc, char **argv) {
    // A vanished daemon or reader must give an error, not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        ctl::write_fd(STDERR_FILENO, USAGE);
        return ctl::CTL_USAGE;
    }
    std::string word = argv[1];
    if (word == "--version" && argc == 2) {
        ctl::write_fd(STDOUT_FILENO, std::string("quelbyctl ") + QUELBY_VERSION + "\n");
        return ctl::CTL_OK;
    }
    if (word == "--help" || word == "-h" || word == "help") {
        ctl::write_fd(STDOUT_FILENO, usage());
        return ctl::CTL_OK;
    }
    for (const command &c : COMMANDS)
        if (word == c.word) return c.run(argc, argv);
    ctl::errorf("unknown command '%s' (try --help)", word.c_str());
    return ctl::CTL_USAGE;
}
