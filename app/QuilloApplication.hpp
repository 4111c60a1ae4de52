#pragma once

#include "app/Dictation/DictationServices.hpp"
#include "app/Dictation/DictationSession.hpp"
#include "app/Dictation/DictationTimings.hpp"

#include <QObject>

#include <memory>

namespace quillo::app {

class DictationPipeline;
class HeapTrim;
class IdleModelUnloader;
class MicrophoneChoice;
class VocabularyBoostFeed;

// The program: one QApplication per user session with the tray item, the "settings" window and
// the dictation session. `start` creates the services nobody passed, feeds the vocabulary to
// on-device recognition, loads the model and sets the hotkey up (or opens the onboarding when
// there is no model yet); `shutdown` releases the hotkey and the recording.
// `quillo --toggle` asks a running instance to start or stop a hands-free dictation (for
// compositor shortcuts on Wayland) and exits.
class QuilloApplication : public QObject {
    Q_OBJECT

public:
    explicit QuilloApplication(DictationServices services, DictationTimings timings = {},
                               QObject* parent = nullptr);
    ~QuilloApplication() override;

    static int run(int argc, char** argv);

    void start();
    void shutdown();

    DictationSession& session() { return session_; }
    DictationPipeline& pipeline() { return session_.pipeline(); }
    const DictationServices& services() const { return services_; }

private:
    void createMissingServices();

    DictationServices services_;
    DictationTimings timings_;
    DictationSession session_; // holds on to services_, so it comes after it
    std::unique_ptr<VocabularyBoostFeed> vocabularyFeed_;
    std::unique_ptr<HeapTrim> heapTrim_;
    std::unique_ptr<IdleModelUnloader> modelUnloader_;
    std::unique_ptr<MicrophoneChoice> microphoneChoice_;
};

} // namespace quillo::app
