#pragma once

#include <filesystem>

namespace quistral::platform {

// Whether the machine offers WebKit a graphics processor: a DRM render node (`renderD` and a
// number) in `dri` that this process may open for reading and writing. Without one, Mesa draws
// every composited frame in software.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Whether the web view should paint without compositing its layers through OpenGL: when there is
// no render node, unless WebKit's own WEBKIT_DISABLE_COMPOSITING_MODE or
// WEBKIT_FORCE_COMPOSITING_MODE is set, which then decides. Composited in software, every frame
// redraws the whole window on the processor, even for one changed counter; painted without
// compositing, a frame redraws only what changed.
bool paint_without_compositing(const std::filesystem::path& dri = "/dev/dri");

}  // namespace quistral::platform
