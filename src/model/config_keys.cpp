#include "model/config_keys.h"

#include <cerrno>
#include <cstdlib>

#include "runtime/log.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// A whole number in text (blanks around it allowed), in the key's base;
// false when the text is anything else or does not fit 64 bits.
bool parse_number(const char *text, int base, int64_t *out) {
    while (blank(*text))
        ++text;
    if (*text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, base);
    if (errno != 0 || end == text) return false;
    while (blank(*end))
        ++end;
    if (*end != '\0') return false;
    *out = v;
    return true;
}

} // namespace

bool config_number(const config_key &k, const char *name, const char *text, int fallback,
                   int *value) {
    int64_t v = 0;
    if (!text || !parse_number(text, k.base, &v)) {
        LOG("configuration key %s is not a number: %d used", name, fallback / k.scale);
        *value = fallback;
        return false;
    }
    // Within 64 bits a scaled 32-bit value cannot overflow.
    if (v < INT32_MIN || v > INT32_MAX || v * k.scale < k.min || v * k.scale > k.max) {
        if (k.max == KEY_NO_LIMIT)
            LOG("configuration key %s is out of range (at least %lld): %d used", name,
                static_cast<long long>(k.min / k.scale), fallback / k.scale);
        else
            LOG("configuration key %s is out of range (%lld to %lld): %d used", name,
                static_cast<long long>(k.min / k.scale), static_cast<long long>(k.max / k.scale),
                fallback / k.scale);
        *value = fallback;
        return false;
    }
    *value = static_cast<int>(v * k.scale);
    return true;
}
