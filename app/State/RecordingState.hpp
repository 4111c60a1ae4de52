#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

namespace quillo::app {

// The phase of the current dictation. A tagged value: only the payload of the current kind is
// meaningful (duration and locked while recording, text on success and error), the others stay
// at their defaults so that equality can compare every field.
class RecordingState {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(double duration READ duration CONSTANT)
    Q_PROPERTY(bool locked READ locked CONSTANT)
    Q_PROPERTY(QString text READ text CONSTANT)

public:
    enum class Kind { Idle, Recording, Transcribing, Processing, Success, Error };
    Q_ENUM(Kind)

    RecordingState() = default;

    static RecordingState idle() { return {}; }
    static RecordingState recording(double duration, bool locked);
    static RecordingState transcribing() { return RecordingState{Kind::Transcribing}; }
    static RecordingState processing() { return RecordingState{Kind::Processing}; }
    static RecordingState success(QString text);
    static RecordingState error(QString message);

    Kind kind() const { return kind_; }
    bool isIdle() const { return kind_ == Kind::Idle; }
    bool isRecording() const { return kind_ == Kind::Recording; }
    bool isError() const { return kind_ == Kind::Error; }

    double duration() const { return duration_; }
    bool locked() const { return locked_; }
    // The success text or the error message.
    QString text() const { return text_; }

    friend bool operator==(const RecordingState&, const RecordingState&) = default;

private:
    explicit RecordingState(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::Idle;
    double duration_ = 0;
    bool locked_ = false;
    QString text_;
};

} // namespace quillo::app

Q_DECLARE_METATYPE(quillo::app::RecordingState)
