/*
 * Registers the share commands with the dispatcher and holds the parser for shared links. The
 * links command runs that parser on an empty list, so its answer takes the same path as real
 * entries would.
 */
#include "commands/tasks/share/share.h"

#include <quelvo/base/log.h>
#include <quelvo/tasks/links.h>

#include <algorithm>

#include "commands/dispatcher.h"

namespace quelvo::app::commands {

std::vector<records::SharedLink> share_links_parse(const std::vector<SharedLinkEntry>& entries) {
  std::vector<records::SharedLink> out;
  for (const SharedLinkEntry& e : entries) {
    auto link = tasks::link_validate(e.text);
    if (!link) continue;
    // Duplicates are compared in normal form, so two spellings of one link count once and the
    // first entry's preview is kept.
    if (std::any_of(out.begin(), out.end(), [&](const records::SharedLink& l) { return l.url == *link; })) continue;
    out.push_back(records::SharedLink{*link, e.preview});
  }
  return out;
}

void bind_tasks_share(Dispatcher& d) {
  (void)d.bind("tasks_share_take", [](const CommandContext&, const Args&) {
    return answer_written(records::write_shared_files({}));
  });
  (void)d.bind("tasks_share_links_take", [](const CommandContext&, const Args&) {
    return answer_written(records::write_shared_links(share_links_parse({})));
  });
  (void)d.bind("tasks_share_discard", [](const CommandContext&, const Args&) {
    log::info(kShareTarget, "tasks: share: discarded");
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
