// LIST and the listing line formats of the dialects.
#pragma once

#include "platform/file.h"

#include <cstddef>

// The classic line: "d" for a directory itself, "f" for everything else
// (files, links, devices), the name, LF CR. Written into out; its length.
[[nodiscard]] std::size_t format_classic_listing_line(char* out, const platform::DirectorySearch::Entry& entry);
