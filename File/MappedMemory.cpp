#include "File/MappedMemory.h"

#include "Pellix/Exception.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <string>
#include <ucontext.h>

namespace {

// The copy a thread is in the middle of: where it may fault and where to go when it does.
struct Window {
    sigjmp_buf resume;
    // The signal mask at the fault, which the return from the handler would have restored.
    sigset_t mask;
    unsigned ranges = 0;
    uintptr_t begin[4];
    uintptr_t end[4];

    void add(const void* start, size_t length) {
        begin[ranges] = reinterpret_cast<uintptr_t>(start);
        end[ranges++] = reinterpret_cast<uintptr_t>(start) + length;
    }
};

// Read by the handler, which runs on the faulting thread: each thread has its own, so copies on
// several threads never see each other's. Initial-exec, so that reading it in the handler never
// allocates.
__attribute__((tls_model("initial-exec"))) thread_local Window* volatile tlsWindow = nullptr;

struct sigaction previousAction;

const char* const kShrunk = ": the image file holds no data there (it shrank, or its disk is full)";

bool covers(const Window* w, uintptr_t address) {
    for (unsigned i = 0; i < w->ranges; ++i)
        if (address >= w->begin[i] && address < w->end[i])
            return true;
    return false;
}

void onBusError(int signal, siginfo_t* info, void* context) {
    Window* w = tlsWindow;
    // si_code > 0: the kernel raised it for a fault, not kill(2) or sigqueue(3).
    if (w && info && info->si_code > 0 && covers(w, reinterpret_cast<uintptr_t>(info->si_addr))) {
        tlsWindow = nullptr;
        w->mask = static_cast<ucontext_t*>(context)->uc_sigmask;
        siglongjmp(w->resume, 1);
    }
    // Not a guarded copy's fault: whatever handled SIGBUS before handles it.
    if (previousAction.sa_flags & SA_SIGINFO) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // The default action: restored, it ends the process when the faulting load runs again on
    // return, or, for a signal that was sent, once it is raised again.
    std::signal(signal, SIG_DFL);
    if (!info || info->si_code <= 0)
        std::raise(signal);
}

// After the jump out of the handler: the mask as the fault found it, and the copy's exception.
[[noreturn]] void failed(const Window& window, const char* operation) {
    ::pthread_sigmask(SIG_SETMASK, &window.mask, nullptr);
    throw Pellix::POSIXException(std::string(operation) + kShrunk, EIO);
}

} // namespace

void MappedMemory::Install() {
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_sigaction = onBusError;
        sigemptyset(&action.sa_mask);
        // The jump out of the handler skips the return that would restore the signal mask, and
        // the copies save none (that would cost a system call each): the copy that faulted
        // restores the mask of the moment of the fault itself. SA_NODEFER spares that where
        // nothing else changes the mask (a sanitizer's wrapper may still block every signal).
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        return ::sigaction(SIGBUS, &action, &previousAction) == 0;
    }();
    if (!installed)
        throw Pellix::POSIXException("MappedMemory::Install: sigaction", EINVAL);
}

void MappedMemory::Copy(void* to, const void* from, size_t length, const char* operation) {
    CopyPieces(&to, &from, 1, length, operation);
}

void MappedMemory::CopyPieces(void* const to[], const void* const from[], unsigned count,
                              size_t length, const char* operation) {
    if (count > 2)
        throw Pellix::Exception("MappedMemory::CopyPieces: Too many pieces.");
    Install();
    Window window;
    for (unsigned i = 0; i < count; ++i) {
        window.add(from[i], length);
        window.add(to[i], length);
    }
    if (sigsetjmp(window.resume, 0) != 0)
        failed(window, operation);
    tlsWindow = &window;
    // The handler runs on this thread: the fences keep the copy between the two stores.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // A block, or a block's two sectors, is what is copied nearly always: a copy of a known size
    // is inlined, a good deal faster than the library's copy for so few bytes.
    if (count == 1 && length == 512) {
        std::memcpy(to[0], from[0], 512);
    } else if (count == 2 && length == 256) {
        std::memcpy(to[0], from[0], 256);
        std::memcpy(to[1], from[1], 256);
    } else {
        for (unsigned i = 0; i < count; ++i)
            std::memcpy(to[i], from[i], length);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tlsWindow = nullptr;
}

void MappedMemory::Fill(void* to, unsigned char value, size_t length, const char* operation) {
    Install();
    Window window;
    window.add(to, length);
    if (sigsetjmp(window.resume, 0) != 0)
        failed(window, operation);
    tlsWindow = &window;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memset(to, value, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tlsWindow = nullptr;
}
