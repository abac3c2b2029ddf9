#pragma once
// The GL context the web view shares, made when the first window opens rather than when the
// program starts.

namespace mirelo::shell {

// Before the application object exists: keeps Qt from making the share context
// while the application object is built.
void defer_gl_share_context();

// Before the first web view: makes the deferred context real. Later calls do nothing.
void create_gl_share_context();

}  // namespace mirelo::shell
