#include "modal_runner_serverWait.h"

#include "journal_setup.h"

#include <QThread>

#include <exception>

ServerWait::~ServerWait() {
    give_up();
}

void ServerWait::start(histlink::ConnSettings settings, std::function<void(const histlink::ConnSettings &)> work,
                       std::function<void(const std::optional<ServerFailure> &)> done) {
    give_up();
    try {
        settings.interrupter = std::make_shared<histlink::Interrupter>();
    } catch (const histlink::Error &e) {
        settings.interrupter.reset();
        module_logger(log_name_)->warn("Cancel will not end the wait for the server: {}", e.what());
    }
    interrupter_ = settings.interrupter;
    auto failure = std::make_shared<std::optional<ServerFailure>>();
    // The thread holds only its own copies: whoever waits may be gone when it ends.
    QThread *thread = QThread::create([settings = std::move(settings), work = std::move(work), failure] {
        try {
            work(settings);
        } catch (const histlink::Error &e) {
            *failure = ServerFailure{e.what(), e.sqlstate()};
        } catch (const std::exception &e) {
            *failure = ServerFailure{e.what(), {}};
        } catch (...) {
            *failure = ServerFailure{"unknown error", {}};
        }
    });
    receiver_ = std::make_unique<QObject>();
    // Deleted on this thread once it ran.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, receiver_.get(), [this, failure, done = std::move(done)] {
        interrupter_.reset();
        // Deleted once this call is over; running() is false within `done`.
        receiver_.release()->deleteLater();
        try {
            done(*failure);
        } catch (const std::exception &e) {
            // Nothing may leave a queued call into Qt's event loop.
            module_logger(log_name_)->error("Unhandled exception: {}", e.what());
        }
    });
    thread->start();
}

void ServerWait::give_up() {
    if (interrupter_)
        interrupter_->trigger();
    interrupter_.reset();
    // Its queued answer is deleted with it.
    receiver_.reset();
}
