#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace quillo::app {

class AppState;
class SelectionService;

// What Learn Selection tells the user; `undoWord` is set when the message offers an undo.
struct LearnSelectionToast {
    QString message;
    std::optional<QString> undoWord;
};

// The menu's Learn Selection: reads the selection of the application the user is working in
// and adds its first line to the personal vocabulary.
class LearnSelectionAction : public QObject {
    Q_OBJECT

public:
    LearnSelectionAction(AppState& appState, SelectionService& selection,
                         QObject* parent = nullptr);

    // Answers with toastRequested, always later on the main thread.
    void trigger();
    // Takes a learned word out again, with every entry that differs from it only in case.
    void undo(const QString& word);

signals:
    void toastRequested(const quillo::app::LearnSelectionToast& toast);

private:
    void learn(const std::optional<QString>& text);

    AppState& appState_;
    SelectionService& selection_;
};

} // namespace quillo::app
