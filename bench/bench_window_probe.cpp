// The mailbox's main window with one folder of generated mails, in a process
// of its own: the peak memory once the folder is listed and shown (run it
// with 0 mails for the figure to subtract), and the time of the steps that
// touch one mail in a big folder: showing a 1 MB mail and deleting a mail.
//
//   bench_window_probe <mails> [core | index-first | index | search]
//
// With "core", only the summary cache lists the folder, for the share of
// the peak that the listing itself takes. With "index-first", the user has
// a cache folder with no index yet: the start-up listing reads every file
// and writes the index (a user's first run). With "index", a window before
// the measured one (as in an earlier run) wrote the folder's index there:
// the measured start-up listing is the first view of a run that starts
// from the index. With "search", the user has a cache folder and no search
// index: a search is made at once, as the background starts building the
// index, and again every second until the index is done; printed are the
// first search's time and count, and the longest stall of the window's
// event loop during the searches and the build.

#include "MailFolderFixture.h"
#include "WindowSetup.h"

#include "support/FakePlatform.h"
#include "support/StorePaths.h"
#include "MailFileList.h"
#include "MailGrid.h"
#include "ReceiveForm.h"

#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/SummaryCache.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include <malloc.h>
#include <unistd.h>

namespace {

// The heap in use, small blocks and mapped ones, in kB.
long heapKb()
{
    const struct mallinfo2 info = ::mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

double timedMs(const std::function<void()> &step)
{
    QElapsedTimer timer;
    timer.start();
    step();
    QCoreApplication::processEvents();
    return double(timer.nsecsElapsed()) / 1e6;
}

// A mail of about 1 MB whose name sorts after every generated one.
QString writeLargeMail(const QString &folder)
{
    QByteArray body;
    const QByteArray line = quill::EncodeSjis(QStringLiteral("長いメールの本文です。The quick brown fox.\r\n"));
    while (body.size() < (1 << 20))
        body += line;
    const quill::ComposedMail mail = quill::ComposeMailFile(
        QStringLiteral("hanako"), "taro", quill::EncodeSjis(QStringLiteral("大きな添付")), body,
        [] { return QDateTime(QDate(2099, 1, 1), QTime(0, 0)); }, quill::DateTimeFormats{});
    QFile file(folder + QLatin1Char('/') + mail.fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(mail.bytes) != mail.bytes.size())
        qFatal("cannot write the large mail");
    return mail.fileName;
}

int positionOf(const mailbox::TForm1 &window, const QString &name)
{
    for (int i = 0; i < window.MailBox->count(); ++i) {
        if (window.MailBox->name(i) == name)
            return i;
    }
    return -1;
}

// Counts the paint events of the widget it watches.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int mailCount = argc > 1 ? std::atoi(argv[1]) : 0;

    // The folder is made first, and the peak started over after it: making
    // it is not the mailbox's work.
    const QString generated = quill::bench::GeneratedFolder(mailCount);
    QTemporaryDir programFolder;
    const QString programDir = programFolder.path() + QLatin1Char('/');
    const QString received
        = quill::MailFolderPath(programDir, QStringLiteral("taro"), quill::MailFolder::Received);
    const QString saved
        = quill::MailFolderPath(programDir, QStringLiteral("taro"), quill::MailFolder::Saved);
    QDir().mkpath(QFileInfo(received).path());
    if (!QFile::rename(generated, received))
        qFatal("cannot move the generated folder into place");
    ::sleep(quill::SummaryCache::SettleSeconds + 1);

    quill::test::FakePlatform fake;
    fake.dir = programDir;
    QTemporaryDir cacheFolder;
    const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    const bool indexed = mode == "index" || mode == "index-first";
    if (indexed)
        fake.cacheDir = cacheFolder.path();
    if (mode == "index") {
        // The earlier run that wrote the index, made and gone before the
        // peak starts over; what it freed is handed back first.
        auto earlier = std::make_unique<mailbox::TForm1>();
        earlier->show();
        earlier->FormCreate();
        QCoreApplication::processEvents();
        if (!earlier->MailBox->cacheCounts().indexWritten && mailCount > 0)
            std::printf("  (the earlier window wrote no index)\n");
        earlier.reset();
        ::malloc_trim(0);
    }
    quill::bench::ResetPeakResident();
    const long startKb = quill::bench::PeakResidentKb();
    const long startHeapKb = heapKb();

    if (mode == "core") {
        quill::SummaryCache cache;
        const double ms = timedMs([&] { quill::ListMailFolderSummaries(cache, received); });
        std::printf("mails %d, the cache alone: %.1f ms, peak +%ld kB, heap in use +%ld kB\n",
                    mailCount, ms, quill::bench::PeakResidentKb() - startKb, heapKb() - startHeapKb);
        QFile::rename(received, generated);
        return 0;
    }

    if (mode == "search") {
        fake.cacheDir = cacheFolder.path();
        auto window = std::make_unique<mailbox::TForm1>();
        // As the program does: the background build starts once the window
        // is shown after its creation.
        window->FormCreate();
        window->show();
        // The tall scroll bars (of the list and of the mail shown) are what
        // the paint engine would hand to its pool threads: how often they
        // are painted.
        PaintCounter barPaints;
        window->MailBox2->verticalScrollBar()->installEventFilter(&barPaints);
        window->Memo2->verticalScrollBar()->installEventFilter(&barPaints);
        // The event loop's longest stall: the largest gap between two turns
        // of a timer that asks to run every millisecond, as wall time (which
        // a busy machine stretches) and as this thread's CPU time.
        const auto threadCpuMs = [] {
            timespec t {};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
        };
        // The time this thread waited for a core (the kernel's run-queue
        // wait): a wall stall less it is time the thread ran or was blocked.
        const auto queuedMs = [] {
            QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
            if (!stat.open(QIODevice::ReadOnly))
                return 0.0;
            const QList<QByteArray> fields = stat.readAll().split(' ');
            return fields.size() > 1 ? fields[1].toDouble() / 1e6 : 0.0;
        };
        QElapsedTimer sinceTurn;
        double longest = 0, longestCpu = 0, longestUnqueued = 0, cpuAtTurn = threadCpuMs(), queuedAtTurn = queuedMs();
        QTimer turns;
        QObject::connect(&turns, &QTimer::timeout, [&] {
            const double wall = double(sinceTurn.nsecsElapsed()) / 1e6;
            longest = std::max(longest, wall);
            const double cpu = threadCpuMs();
            longestCpu = std::max(longestCpu, cpu - cpuAtTurn);
            cpuAtTurn = cpu;
            const double queued = queuedMs();
            longestUnqueued = std::max(longestUnqueued, wall - (queued - queuedAtTurn));
            queuedAtTurn = queued;
            sinceTurn.restart();
        });
        const auto waitForSearch = [&] {
            while (window->searching())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        };
        const QString query = QStringLiteral("請求書");
        sinceTurn.start();
        turns.start(1);
        QElapsedTimer first;
        first.start();
        window->showResults(query);
        waitForSearch();
        const double firstMs = double(first.nsecsElapsed()) / 1e6;
        const QString firstStatus = window->panel(1)->text();
        const double firstStall = longest, firstStallCpu = longestCpu, firstUnqueued = longestUnqueued;
        int searches = 1;
        QElapsedTimer building;
        building.start();
        while (window->panel(1)->text().contains(QStringLiteral("索引作成中")) && building.elapsed() < 600000) {
            QElapsedTimer pause;
            pause.start();
            while (pause.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            window->showResults(query);
            waitForSearch();
            ++searches;
        }
        std::printf("mails %d: first search %.0f ms, \"%s\"; longest stall (wall / window thread's CPU / wall "
                    "less waiting for a core) %.1f / %.1f / %.1f ms during it, %.1f / %.1f / %.1f ms over %d "
                    "searches while the index was built (%.0f s); last \"%s\"; the tall scroll bars painted %d times\n",
                    mailCount, firstMs, qPrintable(firstStatus), firstStall, firstStallCpu, firstUnqueued, longest,
                    longestCpu, longestUnqueued, searches, double(building.elapsed()) / 1000.0,
                    qPrintable(window->panel(1)->text()), barPaints.paints);
        window.reset();
        QFile::rename(received, generated);
        return 0;
    }

    auto window = std::make_unique<mailbox::TForm1>();
    window->show();
    const double createMs = timedMs([&] { window->FormCreate(); });
    const long listedPeakKb = quill::bench::PeakResidentKb();
    const long listedKb = quill::bench::ResidentKb();
    const long listedHeapKb = heapKb() - startHeapKb;
    const quill::SummaryCache::Counts firstView = window->MailBox->cacheCounts();
    const double againMs = timedMs([&] { window->ReceivedFolderBtnClick(); });
    std::printf("mails %d: start %ld kB; listed peak %ld kB (+%ld), resident %ld kB, heap in use +%ld kB\n",
                mailCount, startKb, listedPeakKb, listedPeakKb - startKb, listedKb, listedHeapKb);
    std::printf("  start-up listing %.1f ms; Received again %.1f ms (read %lld, reused %lld)\n",
                createMs, againMs, qlonglong(window->MailBox->cacheCounts().read),
                qlonglong(window->MailBox->cacheCounts().reused));
    if (indexed) {
        std::printf("  start-up listing: index %s, %s (read %lld, reused %lld)\n",
                    firstView.indexLoaded ? "loaded" : "not loaded",
                    firstView.indexWritten ? "written" : "not written", qlonglong(firstView.read),
                    qlonglong(firstView.reused));
    }

    // Showing a 1 MB mail: it arrives, Received is shown again, its row is
    // clicked.
    const QString large = writeLargeMail(received);
    const double arrivedMs = timedMs([&] { window->ReceivedFolderBtnClick(); });
    const int at = positionOf(*window, large);
    const double showMs = timedMs([&] { window->MailBox2->selectGridRow(at + 1); });
    std::printf("  Received with the 1 MB mail %.1f ms (read %lld); showing it %.1f ms\n",
                arrivedMs, qlonglong(window->MailBox->cacheCounts().read), showMs);

    // Deleting in Saved: the same files, moved there (the folder keeps its
    // identity, so what was listed is reused).
    if (!QFile::rename(received, saved))
        qFatal("cannot move the folder to Saved");
    const double savedMs = timedMs([&] { window->SavedFolderBtnClick(); });
    const int middle = window->MailBox->count() / 2;
    timedMs([&] { window->MailBox2->selectGridRow(middle + 1); });
    const double deleteMs = timedMs([&] { window->DelBtnClick(); });
    std::printf("  Saved %.1f ms; delete at row %d %.1f ms (read %lld, reused %lld), %d left\n",
                savedMs, middle + 1, deleteMs, qlonglong(window->MailBox->cacheCounts().read),
                qlonglong(window->MailBox->cacheCounts().reused), window->MailBox->count());
    std::printf("  peak at the end %ld kB (+%ld); messages %lld\n", quill::bench::PeakResidentKb(),
                quill::bench::PeakResidentKb() - startKb, qlonglong(fake.messages.size()));

    window.reset();
    // Back where it was made, so that it is removed with the rest.
    QFile::rename(saved, generated);
    return 0;
}
