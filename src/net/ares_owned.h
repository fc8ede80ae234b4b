// Owners for the C objects of c-ares (the resolver library). Deleters are
// stateless so an owner stays one pointer wide; outside this header the
// resolver calls no c-ares free function.
#pragma once

#include <memory>

#include <ares.h>

struct hostent_deleter {
    void operator()(hostent *h) const { ares_free_hostent(h); }
};
struct ares_buffer_deleter { // buffers from ares_mkquery
    void operator()(unsigned char *p) const { ares_free_string(p); }
};

using hostent_ptr = std::unique_ptr<hostent, hostent_deleter>;
using ares_buffer_ptr = std::unique_ptr<unsigned char, ares_buffer_deleter>;
