"""The application's rule for painting a web view without GL compositing, for Python tools that
open WebKitGTK windows of their own: without a DRM render node the page is painted without
compositing, unless WEBKIT_DISABLE_COMPOSITING_MODE or WEBKIT_FORCE_COMPOSITING_MODE is set."""

import os
import re

RENDER_NODE = re.compile(r"renderD\d+$")


def has_render_node(dri="/dev/dri"):
    try:
        names = os.listdir(dri)
    except OSError:
        return False
    return any(RENDER_NODE.match(name) and os.access(os.path.join(dri, name), os.R_OK | os.W_OK)
               for name in names)


def paint_without_compositing():
    if "WEBKIT_DISABLE_COMPOSITING_MODE" in os.environ or \
            "WEBKIT_FORCE_COMPOSITING_MODE" in os.environ:
        return False
    return not has_render_node()
