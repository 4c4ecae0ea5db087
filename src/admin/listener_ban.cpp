// listener_ban.cpp: the ban list queries. BANLIST sends the file's text back,
// BANADD adds the addresses of its payload, BANDEL removes them. The file,
// its format and the list in force belong to the ban list module
// (banlist.cpp): these branches only check that a list is configured and
// hand the payload on.
#include <string>

#include "admin.h"

int query_banlist(SERVER *server, const server_frame *) {
    if (OPT_BANLIST[0] == '\0') return 1;
    std::string text;
    // An empty reply would claim that nobody is banned: a list that cannot
    // be read gets none.
    if (!banlist_read_text(&text)) return 1;
    if (text.size() > static_cast<size_t>(QUERY_REPLY_MAX)) {
        print2log("ERROR (non-fatal): banlist %s is too large to send (%zu bytes)", OPT_BANLIST,
                  text.size());
        return 1;
    }
    send_reply(server, "BANLIST", text.data(), static_cast<int>(text.size()));
    return 1;
}

int query_banadd(SERVER *, const server_frame *f) {
    if (OPT_BANLIST[0] == '\0') return 1;
    banlist_add(f->ptr, static_cast<size_t>(f->ptrlen));
    return 1;
}

int query_bandel(SERVER *, const server_frame *f) {
    if (OPT_BANLIST[0] == '\0') return 1;
    banlist_del(f->ptr, static_cast<size_t>(f->ptrlen));
    return 1;
}
