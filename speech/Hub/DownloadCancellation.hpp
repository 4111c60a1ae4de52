#pragma once

#include <atomic>
#include <memory>

namespace quillo::speech {

// Lets the owner of a download stop it from another thread. The thread that runs the download
// installs the flag with a Scope; every hub transfer on that thread checks it while bytes flow
// and ends with a cancelled error as soon as it is set.
class DownloadCancellation {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    static Flag makeFlag() { return std::make_shared<std::atomic<bool>>(false); }

    class Scope {
    public:
        explicit Scope(Flag flag);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Flag previous_;
    };

    // True when the flag installed on this thread has been set.
    static bool isCancelled();
};

} // namespace quillo::speech
