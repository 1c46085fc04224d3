/* SPDX-License-Identifier: MIT */
// Each field's help text and G.988 name (schema.def's columns), apart from
// the name table: only the tools that print help include it, so that the
// service, which prints none, carries none of the texts.
#pragma once

#include "schema.h"

namespace xpon::schema {

inline constexpr const char* field_help[field_count] = {
#define XPON_FIELD(id, name, g988, k, w, a, code, help) help,
#include "schema.def"
};

inline constexpr const char* field_g988[field_count] = {
#define XPON_FIELD(id, name, g988, k, w, a, code, help) g988,
#include "schema.def"
};

constexpr const char* help_of(field f)
{
    return field_help[f];
}

// "" where there is none.
constexpr const char* g988_of(field f)
{
    return field_g988[f];
}

} // namespace xpon::schema
