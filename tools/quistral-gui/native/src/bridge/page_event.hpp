#pragma once

#include <cstddef>
#include <string>

namespace quistral::bridge {

// One page event and how much of it a page that fell behind may be spared. The feeds write it
// (page_events), the shell's queue carries it out; neither knows the other, so it lives here,
// beside the other half of the page's road (Responder). Every member has a default, so an
// initialiser names only what it sets.
//
// A page that keeps up gets every event. One that falls behind gets the same end state from
// fewer: an event whose effect newer ones undo (a row a capped list drops, an older badge state,
// an older news context) may be left out, and the page is told how many of each name were.
//
//   PageEvent{.name = "new-news", .payload = article, .keep_latest = 200}
struct PageEvent {
  std::string name{};
  std::string payload{};  // one compact JSON value
  // Left out once `keep_latest` later events of the same name and `fold_key` (pushed with
  // keep_latest > 0, in the same open lane) wait behind it; 0: never left out.
  std::size_t keep_latest = 0;
  std::string fold_key{};
  // Closes the lane of `seal_name` and `seal_key`: the events waiting in it are never folded
  // into those pushed after this one.
  std::string seal_name{};
  std::string seal_key{};
  // With `keep_superseded` = s > 0, an event of the lane that would be left out stays in its
  // place instead, marked superseded (the page takes from it only what a newer one does not
  // replace, such as a news context's articles). Superseded events of one name, whatever their
  // fold key, feed one list of the page (the news pane takes every symbol's articles), so they
  // are counted together: the oldest waiting one of the name is left out once s younger ones of
  // the name wait. The events of one name share one s.
  std::size_t keep_superseded = 0;
  // Usually followed at once by an event it goes with (a news context by its symbol's alert): a
  // page waiting for events gets it a moment later, together with that one, so that both are
  // applied and drawn in one frame rather than the second a frame later.
  bool followed = false;
};

}  // namespace quistral::bridge
