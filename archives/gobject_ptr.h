// An owning pointer to a GLib object (GMime's and libgsf's): released with
// g_object_unref when it goes.
#ifndef KX_ARCHIVES_GOBJECT_PTR_H_
#define KX_ARCHIVES_GOBJECT_PTR_H_

#include <glib-object.h>

#include <memory>

namespace kx::archives {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace kx::archives

#endif  // KX_ARCHIVES_GOBJECT_PTR_H_
