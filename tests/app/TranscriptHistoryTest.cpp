// The transcript history: the newest twenty, in memory unless kept, and a kept file that is
// private, written whole, and set aside rather than lost when it is damaged.
#include "app/State/TranscriptHistory.hpp"

#include "app/State/AppState.hpp"
#include "speech/support/HubTestSupport.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillo::app {
namespace {

class TranscriptHistoryTest : public ::testing::Test {
protected:
    // Path of the kept file inside this test's own temporary directory, so each test starts with
    // no file; the data subfolder is not made here, and write() creates it for tests that seed a
    // file.
    QString file() const { return tmp.filePath(QStringLiteral("data/history.json")); }

    QByteArray stored() const {
        QFile in(file());
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // Reads the file as an object whose "transcripts" key holds an array. A missing file, a
    // top-level array or a missing key all give an empty list, because each Qt accessor falls back
    // to an empty value.
    QStringList storedEntries() const {
        QStringList entries;
        for (const auto& entry :
             QJsonDocument::fromJson(stored()).object().value("transcripts").toArray()) {
            entries.append(entry.toString());
        }
        return entries;
    }

    // ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test.
    void write(const QByteArray& bytes) const {
        QDir().mkpath(tmp.filePath(QStringLiteral("data")));
        QFile out(file());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    // QTemporaryDir deletes the directory and its contents when the fixture is destroyed.
    QTemporaryDir tmp;
};

TEST_F(TranscriptHistoryTest, KeepsTheNewestTwentyInMemoryAndWritesNothing) {
    TranscriptHistory history;
    // Twenty-five adds against a capacity of twenty drop the five oldest, so the front is the
    // newest (25) and the back is 6.
    for (int i = 1; i <= 25; ++i) {
        history.add(QStringLiteral("dictation %1 ").arg(i));
    }
    // A whitespace-only transcript must be ignored: the size stays at capacity and the front is
    // still entry 25. Trailing spaces on real entries are kept as given.
    history.add(QStringLiteral("  \n"));
    ASSERT_EQ(history.entries().size(), TranscriptHistory::capacity);
    EXPECT_EQ(history.entries().front(), QStringLiteral("dictation 25 "));
    EXPECT_EQ(history.entries().back(), QStringLiteral("dictation 6 "));
    // keepIn was never called, so nothing may reach the disk.
    EXPECT_FALSE(QFile::exists(file()));
    history.clear();
    EXPECT_TRUE(history.entries().isEmpty());
}

TEST_F(TranscriptHistoryTest, AKeptHistoryIsPrivateWholeAndComesBackAtTheNextLaunch) {
    {
        TranscriptHistory history;
        history.add(QStringLiteral("heard before keeping "));
        // Keeping starts after one entry already exists, and that earlier entry must be written
        // too; the comparison below shows the file mirrors memory in order.
        history.keepIn(file());
        // The quotes and the newline test JSON escaping; the string must come back unchanged.
        history.add(QStringLiteral("kept \"quoted\"\nand broken "));
        EXPECT_EQ(storedEntries(), history.entries());
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &info), 0);
    // Masking with 0777 drops the file-type bits, so only owner read and write may remain.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // Only the file itself: no temporary file left beside it.
    EXPECT_EQ(QDir(tmp.filePath("data")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"history.json"});

    TranscriptHistory next; // the next launch: this one's dictations come first
    next.add(QStringLiteral("new "));
    // The merged order is this history's entries first, then the stored ones in their stored
    // order.
    next.keepIn(file());
    EXPECT_EQ(next.entries(),
              (QStringList{"new ", "kept \"quoted\"\nand broken ", "heard before keeping "}));
    // Clearing a kept history must also rewrite the file as empty, not only empty the memory.
    next.clear();
    EXPECT_TRUE(storedEntries().isEmpty());
    next.add(QStringLiteral("last "));
    next.keepIn(std::nullopt); // memory only again: the file goes, the entries stay
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_EQ(next.entries(), QStringList{"last "});
}

TEST_F(TranscriptHistoryTest, ADamagedFileIsSetAsideAndTheHistoryStartsEmpty) {
    // A truncated document, a top-level array, a non-string element and a raw byte sequence. The
    // explicit length 3 keeps the embedded zero byte, where the plain char* constructor would
    // stop.
    const std::vector<QByteArray> damaged = {
        "{\"transcripts\": [\"cut off",
        "[\"a list, not an object\"]",
        "{\"transcripts\": [\"text\", 42]}",
        QByteArray("\xff\xfe\x00", 3),
    };
    for (const QByteArray& bytes : damaged) {
        SCOPED_TRACE(bytes.toStdString());
        // Each pass writes over history.json. From the second pass on, a .damaged file already
        // exists, and it must be replaced by the new bytes.
        write(bytes);
        TranscriptHistory history;
        history.keepIn(file());
        // The one valid string beside 42 is not salvaged: any damage empties the whole history.
        EXPECT_TRUE(history.entries().isEmpty());
        QFile aside(file() + QStringLiteral(".damaged"));
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), bytes) << "the damaged file is kept as it was";
        history.add(QStringLiteral("fresh "));
        // After the old file is set aside, the next add writes a fresh, valid file at the original
        // path.
        EXPECT_EQ(storedEntries(), QStringList{"fresh "});
    }
}

// The switch: stored in the settings, it keeps the history in the data folder from the launch
// on; every delivered transcript reaches the history.
TEST_F(TranscriptHistoryTest, TheKeepHistorySettingKeepsTranscriptsInTheDataFolder) {
    // Points the data folder into the temporary directory, so the kept file lands under xdg
    // instead of the user's real data folder.
    const test::ScopedEnvironment data{{"XDG_DATA_HOME", tmp.filePath("xdg").toStdString()}};
    const QString kept = tmp.filePath(QStringLiteral("xdg/Quillo/history.json"));
    // A factory rather than one object: AppState takes ownership of its QSettings, and the first
    // state and the relaunch each need their own QSettings over the same ini file.
    const auto settings = [&] {
        return std::make_unique<QSettings>(tmp.filePath("settings.ini"), QSettings::IniFormat);
    };
    {
        AppState state(settings());
        state.setLastTranscript(QStringLiteral("only in memory "));
        // A fresh settings file starts with keeping off.
        EXPECT_FALSE(QFile::exists(kept));
        state.setKeepHistory(true);
        state.setLastTranscript(QStringLiteral("kept "));
        EXPECT_TRUE(QFile::exists(kept));
    }
    AppState relaunched(settings());
    EXPECT_TRUE(relaunched.keepHistory());
    // The entry added before the switch was turned on is also kept, behind the newer one.
    EXPECT_EQ(relaunched.history().entries(), (QStringList{"kept ", "only in memory "}));
    relaunched.setKeepHistory(false);
    // Turning the switch off deletes the file, as keepIn(std::nullopt) does.
    EXPECT_FALSE(QFile::exists(kept));
}

} // namespace
} // namespace quillo::app
