#include "commands.h"

namespace webcfg {

// The publishing commands, shared by both programs' help.
#define PUBLISH_LINES                                                                         \
    "  publish alarm TEXT         TEXT and its NUL on the alarm socket\n"                     \
    "  publish maep cfgmgr commit|restore|rollback|confirm|CODE\n"                            \
    "  publish maep alarm CODE|NAME [--ap ID] [--text JSON] [--reload-in SEC |\n"             \
    "       --reload-at EPOCH]    an alarm record; a field the alarm's event would\n"         \
    "                             not show is refused\n"                                      \
    "  publish mgr-api [--sid SID] TEXT\n"                                                    \
    "                             TEXT on the mgr-api socket; with --sid, TEXT is a\n"        \
    "                             JSON object (may be left out) and gets \"sid\" (-1: all)\n" \
    "  A TEXT that no client would get (not JSON, not UTF-8, a 0x05 or 0x07 byte, a\n"        \
    "  mgr-api TEXT without an integer \"sid\") is refused; --force sends it as it is.\n"

const char kUsageText[] =
    "usage: webcfg [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "Talking to webconfigd, in one connection and one session per run:\n"
    "  call METHOD [ARGS_JSON] [call METHOD [ARGS_JSON]]...\n"
    "                             the requests in order; stops at the first error\n"
    "                             (--keep-going: runs them all)\n"
    "  call                       one request per line from standard input, or a\n"
    "                             prompt with history when it is a terminal\n"
    "  edit [--take-over] set PATH VALUE_JSON [set PATH VALUE_JSON]... [--commit\n"
    "       [--confirm-timeout SEC]]\n"
    "                             enter edit mode, set, commit, leave edit mode\n"
    "  get PATH [--running]       one value of the candidate (or running) configuration\n"
    "  send TEXT                  one request text as it is\n"
    "  subscribe [--sub-id N] [--polls] [--type LIST] [--name LIST] [--count N]\n"
    "       [--wait SEC]          print events as JSON lines until Ctrl-C: the\n"
    "                             pollers' periodic answers only with --polls; with\n"
    "                             --type/--name only events whose type or name\n"
    "                             matches one of the comma-separated patterns (*, ?);\n"
    "                             ends after N events or SEC seconds\n"
    "Publishing on the plug-in's event sockets (also as webcfg-publish ...):\n" PUBLISH_LINES
    "The IPC bus (to peer 60, the plug-in's bridge):\n"
    "  bus cfgmgr commit|restore|rollback|confirm|CODE [--from PEER]\n"
    "  bus alarm CODE|NAME [--ap ID] [--text JSON] [--reload-in SEC] [--from PEER]\n"
    "Alarm names, the peer directory and the users file:\n"
    "  alarms [PATTERN]           the alarm codes and names that CODE|NAME accepts\n"
    "  peers generate [FILE]      write the built-in peer directory\n"
    "  peers lookup ID [--file FILE]\n"
    "  user add NAME [--file FILE]\n"
    "                             add a user or change its password (at least 8\n"
    "                             characters)\n"
    "\n"
    "Options:\n"
    "  --user NAME           log in as NAME first (call, send, edit, get, subscribe);\n"
    "                        webcfg logs out again before it exits\n"
    "  --password-file FILE  the password is the first line of FILE (a file without\n"
    "                        one is refused, as no password)\n"
    "  --socket PATH|HOST:PORT\n"
    "                        webconfigd's socket (default\n"
    "                        $CONFIG_PLUGIN_ROOT/var/sockets/webconfigd.sock)\n"
    "  --timeout SEC         seconds to wait for each reply (default 10)\n"
    "  --help, --version\n"
    "Passwords (for --user and user add) come from --password-file, else\n"
    "$WEBCFG_PASSWORD, else a prompt that does not echo when standard input is a\n"
    "terminal; without any of them webcfg stops with \"no password given\".\n"
    "Device paths are taken under $CONFIG_PLUGIN_ROOT.\n"
    "Events, replies and error texts come from webconfigd and its publishers: on a\n"
    "terminal, control characters in them are shown escaped (\\x1b, \\u009b); a pipe\n"
    "or a file gets them byte for byte.\n"
    "\n"
    "Exit status: 0 done; 1 webconfigd answered with an error; 2 bad command line or\n"
    "no password; 3 no connection to webconfigd, or it broke (or sent a text of more\n"
    "than 18 MiB); 4 a local operation failed (file, bus, event socket); 5 subscribe\n"
    "--wait ended before --count events came.\n";

const char kPublishUsageText[] =
    "usage: webcfg-publish alarm|maep|mgr-api ARGS...\n"
    "\n"
    "webcfg-publish ARGS is 'webcfg publish ARGS': one message on one of the\n"
    "plug-in's event sockets, under $CONFIG_PLUGIN_ROOT/var/sockets/. The forms,\n"
    "written here as 'webcfg publish' takes them (leave out the word 'publish'):\n" PUBLISH_LINES
    "\n"
    "Options: --help, --version. Alarm names and codes: webcfg alarms.\n"
    "Exit status: 0 sent; 2 bad command line or a text that would not be\n"
    "delivered; 4 the socket is not served or the write failed.\n";

}  // namespace webcfg
