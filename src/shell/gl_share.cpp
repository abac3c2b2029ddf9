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

// The web engine shares one GL context with every view, and needs Qt::AA_ShareOpenGLContexts
// set before the application object exists; with it set, that context is made while the
// application object is built, even though the engine itself is loaded only with the first
// window. Qt skips that when a share context is already set, so an empty one is set here,
// before, and created only when a window is about to open: on a software renderer making it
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
