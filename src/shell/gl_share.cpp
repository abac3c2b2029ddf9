#include "shell/gl_share.hpp"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QSurfaceFormat>

// Exported by Qt GUI (the web engine itself sets its share context through it) but not
// declared in its public headers.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
QT_END_NAMESPACE

namespace mirelo::shell {

namespace {

QOpenGLContext* deferred = nullptr;

}  // namespace

// The web engine shares one GL context with every view. Linked into a program, it makes that
// context while the application object is built; loaded later from the web view's module, it
// makes none. Either way the context is set here, empty, before the application object
// exists, and created only when a window is about to open: on a software renderer making it
// starts a thread per core and maps the renderer's libraries (about 55 MB resident here), in
// a program that may spend its whole life in the tray.
void defer_gl_share_context() {
    if (deferred != nullptr || QOpenGLContext::globalShareContext() != nullptr) {
        return;
    }
    deferred = new QOpenGLContext;
    qt_gl_set_global_share_context(deferred);
}

void create_gl_share_context() {
    if (deferred == nullptr || deferred->isValid()) {
        return;
    }
    deferred->setScreen(QGuiApplication::primaryScreen());
    deferred->setFormat(QSurfaceFormat::defaultFormat());
    // A context that cannot be made leaves the web engine on its software path, as it would
    // have been had the engine tried at start.
    deferred->create();
}

}  // namespace mirelo::shell
