// The Received view of the mailbox's real main window (offscreen), measured
// in the same run as the core listing it is built on and the floor.

#include "ListingBenchmarks.h"
#include "MailFolderFixture.h"
#include "WindowSetup.h"

#include "support/FakePlatform.h"
#include "MailFileList.h"
#include "ReceiveForm.h"

#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"
#include "support/MailSamples.h"
#include "support/StorePaths.h"

#include <QApplication>
#include <QFile>

#include <memory>

#include <unistd.h>

namespace {

void ClickReceived(mailbox::TForm1 &window)
{
    window.ReceivedFolderBtnClick();
    // The grid lays out and paints what the listing gave it.
    QCoreApplication::processEvents();
}

// The Received view of a window that has not listed the folder yet.
void WindowReceived(benchmark::State &state)
{
    const QString programDir = quill::bench::GeneratedProgramDir(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto window = quill::bench::PreparedWindow(programDir);
        state.ResumeTiming();
        ClickReceived(*window);
        state.PauseTiming();
        const bool listedAll = window->MailBox->count() == state.range(0);
        window.reset();
        state.ResumeTiming();
        if (!listedAll) {
            state.SkipWithError("the window listed another number of mails");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The Received view again, nothing changed since the last one.
void WindowReceivedAgain(benchmark::State &state)
{
    const QString programDir = quill::bench::GeneratedProgramDir(int(state.range(0)));
    auto window = quill::bench::PreparedWindow(programDir);
    ClickReceived(*window);
    // Files written moments ago are read again until they have settled.
    if (ClickReceived(*window), window->MailBox->cacheCounts().read != 0) {
        ::sleep(quill::SummaryCache::SettleSeconds + 1);
        ClickReceived(*window);
    }
    for (auto _ : state)
        ClickReceived(*window);
    if (window->MailBox->cacheCounts().read != 0)
        state.SkipWithError("the unchanged folder was read again");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One mail arriving in the listed Received, taken in by the window's watch
// of the folder: its row merged into the list, the grid and the panels
// brought up to date, the list painted. The mail leaves again outside the
// timing, so that every arrival meets the same folder.
void WindowArrival(benchmark::State &state)
{
    const QString programDir = quill::bench::GeneratedProgramDir(int(state.range(0)));
    const QString received = quill::MailFolderPath(programDir, QStringLiteral("taro"), quill::MailFolder::Received);
    auto window = quill::bench::PreparedWindow(programDir);
    ClickReceived(*window);
    const int listed = window->MailBox->count();
    const QByteArray mail = quill::test::MailText("hanako", "arrival", "body\r\n", "taro");
    int arrivals = 0;
    bool followed = true;
    for (auto _ : state) {
        state.PauseTiming();
        // A name that sorts among the listed ones, not after them all.
        const QString path = received + QLatin1Char('/')
            + quill::WriteMailFile(received, QStringLiteral("[2001115-120000]arrival%1.TXT").arg(++arrivals), mail);
        state.ResumeTiming();
        followed = window->MailBox->follow() && followed;
        QCoreApplication::processEvents();
        state.PauseTiming();
        followed = window->MailBox->count() == listed + 1 && followed;
        QFile::remove(path);
        followed = window->MailBox->follow() && window->MailBox->count() == listed && followed;
        state.ResumeTiming();
    }
    if (!followed)
        state.SkipWithError("an arrival or its leaving was not taken in");
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quill::test::FakePlatform fake;
    fake.dir = QStringLiteral("/nonexistent/");
    quill::bench::RegisterListingBenchmarks();
    benchmark::RegisterBenchmark("WindowReceived", WindowReceived)
        ->Apply(quill::bench::ApplyListingSizes);
    benchmark::RegisterBenchmark("WindowAgain", WindowReceivedAgain)
        ->Apply(quill::bench::ApplyListingSizes);
    benchmark::RegisterBenchmark("WindowArrival", WindowArrival)
        ->Apply(quill::bench::ApplyListingSizes);
    quill::bench::CompareTo("WindowReceived", "Listing");
    quill::bench::CompareTo("WindowAgain", "ListingAgain");
    quill::bench::CompareTo("WindowArrival", "WindowAgain");
    return quill::bench::RunWithRatios(argc, argv);
}
