// The page's files, built into the binary from app/view/page/ (see
// embed_page.cmake): the viewer fetches nothing from outside the machine.
#pragma once

#include <cstddef>
#include <vector>

namespace vdbshade::app {

struct PageFile
{
    const char* name; ///< as the page links it: "index.html", "view.js", ...
    const char* type; ///< its media type
    const char* data;
    std::size_t size;
};

/// Every file of the page; "index.html" is the page itself.
const std::vector<PageFile>& pageFiles();

} // namespace vdbshade::app
