// Tag lists (exec/base.cpp).

#ifndef PLATFORM_SRC_TAGS_H
#define PLATFORM_SRC_TAGS_H

#include <utility/tagitem.h>

#include <stdarg.h>

namespace host {

// Next real item of a tag list (TAG_IGNORE, TAG_SKIP and TAG_MORE
// followed), or null at TAG_DONE.
const struct TagItem *next_tag(const struct TagItem **cursor);
Tag get_tag(const struct TagItem *tags, Tag tag, Tag fallback, bool *found = nullptr);

// Reads the varargs tag pairs of a *Tags service, each half a pointer-wide
// Tag, into items (at most max - 1 pairs, then TAG_DONE).
void collect_tags(va_list ap, Tag first, struct TagItem *items, int max, const char *library,
                  const char *service);

}  // namespace host

#endif
