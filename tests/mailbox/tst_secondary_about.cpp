// The About box and the drawn pictures.

#include "mailbox/AboutForm.h"
#include "mailbox/Pictures.h"
#include "support/FakePlatform.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <functional>

using mailbox::Pictures;
using mailbox::TAboutBox;

namespace {

// Pixels that are not fully transparent.
int paintedPixels(const QImage &image)
{
    // Counts by walking every pixel row by row. A zero-sized image gives 0, and only alpha
    // decides, so a fully transparent pixel of any colour is not counted.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // qAlpha reads the alpha channel of the ARGB value QImage::pixel returns; any alpha
            // above 0, even a faint edge pixel, counts as painted.
            if (qAlpha(image.pixel(x, y)) > 0)
                ++count;
        }
    }
    return count;
}

} // namespace

// Checks the About box's fixed layout and its hiding on Ok or Esc, then that each picture from
// Pictures has its stated size, is drawn on a transparent ground and differs from the others.
class TestSecondaryAbout : public QObject
{
    Q_OBJECT

private slots:
    void aboutBoxLayout();
    void okHidesAndShowAgainKeepsPlace();
    void picturesHaveTheirSizesAndAreDrawn_data();
    void picturesHaveTheirSizesAndAreDrawn();
    void picturesDifferFromEachOther();

private:
    // Lives as long as the test object; no test here reads it.
    quill::test::FakePlatform m_platform;
};

void TestSecondaryAbout::aboutBoxLayout()
{
    TAboutBox box;
    QVERIFY(box.isHidden());
    QVERIFY(!box.isModal());
    QCOMPARE(box.windowTitle(), QStringLiteral("About"));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(box.size(), QSize(192, 131));
    // Equal minimum and maximum sizes keep the box from being resized away from the 192 by 131
    // checked above.
    QCOMPARE(box.minimumSize(), box.maximumSize());

    // The logo label starts one pixel above the client area (y = -1) and is exactly as large as
    // the aboutLogo picture listed in the data rows.
    QCOMPARE(box.Image1->geometry(), QRect(1, -1, 190, 77));
    QCOMPARE(box.Image1->pixmap().size(), QSize(190, 77));
    QVERIFY(!box.Image1->accessibleName().isEmpty()); // a picture, named for screen readers
    QCOMPARE(box.Label5->text(), QStringLiteral("Version 1.0.9"));
    QCOMPARE(box.Label5->pos(), QPoint(64, 80));
    QVERIFY(box.Label5->width() >= 65);
    QVERIFY(box.Label5->width() >= box.Label5->sizeHint().width()); // no digit cut off
    QCOMPARE(box.Button1->text(), QStringLiteral("&Ok"));
    QCOMPARE(box.Button1->geometry(), QRect(59, 104, 75, 25));
    QVERIFY(box.Button1->hasFocus());
}

void TestSecondaryAbout::okHidesAndShowAgainKeepsPlace()
{
    TAboutBox box;
    // The place is set before the first show so that the second show can be compared against it:
    // hiding with Ok must not move the window.
    box.move(128, 96);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QTest::mouseClick(box.Button1, Qt::LeftButton);
    QVERIFY(box.isHidden());

    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(box.pos(), QPoint(128, 96));
    // Esc hides the box just as the Ok button does.
    QTest::keyClick(&box, Qt::Key_Escape);
    QVERIFY(box.isHidden());
}

// Each row pairs a picture with its expected size in pixels: forward and receivedFolder are 44
// wide, the other buttons 42 by 42.
void TestSecondaryAbout::picturesHaveTheirSizesAndAreDrawn_data()
{
    QTest::addColumn<QPixmap>("picture");
    QTest::addColumn<QSize>("size");
    QTest::newRow("mail") << Pictures::mail() << QSize(42, 42);
    QTest::newRow("reply") << Pictures::reply() << QSize(42, 42);
    QTest::newRow("forward") << Pictures::forward() << QSize(44, 42);
    QTest::newRow("deleteMail") << Pictures::deleteMail() << QSize(42, 42);
    QTest::newRow("receivedFolder") << Pictures::receivedFolder() << QSize(44, 42);
    QTest::newRow("savedFolder") << Pictures::savedFolder() << QSize(42, 42);
    QTest::newRow("sendedFolder") << Pictures::sendedFolder() << QSize(42, 42);
    QTest::newRow("aboutLogo") << Pictures::aboutLogo() << QSize(190, 77);
}

void TestSecondaryAbout::picturesHaveTheirSizesAndAreDrawn()
{
    QFETCH(QPixmap, picture);
    QFETCH(QSize, size);
    QCOMPARE(picture.size(), size);
    const QImage image = picture.toImage();
    const int painted = paintedPixels(image);
    const int all = size.width() * size.height();
    // Drawn, on transparent ground so that they sit on any button face.
    QVERIFY2(painted > all / 8, qPrintable(QString::number(painted)));
    QVERIFY2(painted < all, qPrintable(QString::number(painted)));
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
}

void TestSecondaryAbout::picturesDifferFromEachOther()
{
    // The seven button pictures only; aboutLogo is left out, its 190 by 77 size alone already sets
    // it apart.
    const QList<std::function<QPixmap()>> all = {
        Pictures::mail, Pictures::reply, Pictures::forward, Pictures::deleteMail,
        Pictures::receivedFolder, Pictures::savedFolder, Pictures::sendedFolder};
    QList<QImage> images;
    for (const auto &draw : all)
        images.append(draw().toImage().convertToFormat(QImage::Format_ARGB32));
    // Each pair is compared once, 21 pairs for 7 pictures; the failure message names the two
    // positions in the list above, e.g. 0 == 1 for mail and reply.
    for (int i = 0; i < images.size(); ++i) {
        for (int j = i + 1; j < images.size(); ++j)
            QVERIFY2(images[i] != images[j], qPrintable(QStringLiteral("%1 == %2").arg(i).arg(j)));
    }
}

QTEST_MAIN(TestSecondaryAbout)
#include "tst_secondary_about.moc"
