// tls_files.h: the server contexts of the TLS ports made from the loaded
// options, with the checks of their files (tls_files.cpp). The base layer
// holds them so that checkconf checks the files as the daemon does; the
// sessions and the cycle's contexts are in tls.h.
//
// Result contract: tls_load 1 usable / 0 refused (the lines say why).
#pragma once

#include <string>
#include <vector>

#include "quelbyserv.h"
#include "tls_common.h"

struct ssl_ctx_st;

/** The two server contexts: the user port's asks for no client
 *  certificate, the server port's asks for one when tlscafile is set. */
struct tls_contexts {
    ssl_ctx_st *user = nullptr;
    ssl_ctx_st *server = nullptr;
};

/** Checks the loaded TLS settings and, when they are usable and a TLS port
 *  is set, makes the contexts into *out. Every problem is appended to
 *  problems as one line that names the option, the file and the reason.
 *  With no TLS port set nothing is read and *out stays empty. */
int tls_load(tls_contexts *out, std::vector<std::string> *problems);
/** Releases both contexts; sessions made from them keep their own reference. */
void tls_release(tls_contexts *c);
