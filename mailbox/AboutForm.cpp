/*
 * Builds the About dialog as a fixed-size, modeless window with a logo, a version label and a
 * default Ok button. The constructor sets the window up, calls createControls and only then
 * connects the button. Button1 stays null until createControls has run, so the connection must
 * come after it.
 */
#include "mailbox/AboutForm.h"

#include "mailbox/Pictures.h"
#include "platform/AppSupport.h"

#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace mailbox {

TAboutBox::TAboutBox(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    // CustomizeWindowHint with only the title and close hints leaves no minimize or maximize
    // buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    setModal(false);
    setFont(quill::DesignFont());
    // The geometries set in createControls are placed within these 192 by 131 pixels.
    setFixedSize(192, 131);
    createControls();
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TAboutBox::createControls()
{
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    // A y of -1 places the logo one pixel above the dialog's top edge.
    Image1->setGeometry(1, -1, 190, 77);
    Image1->setPixmap(Pictures::aboutLogo());
    Image1->setAttribute(Qt::WA_TranslucentBackground);
    Image1->setAccessibleName(QStringLiteral("Quillbox"));
    Image1->setAccessibleDescription(QStringLiteral("Quillbox のロゴ"));

    Label5 = new QLabel(QStringLiteral("Version 1.0.9"), this);
    Label5->setObjectName(QStringLiteral("Label5"));
    Label5->setGeometry(64, 80, 65, 12);
    // Sized to its text, as a label is: the substitute font runs wider.
    Label5->resize(std::max(65, Label5->sizeHint().width()), 12);
    Label5->setAttribute(Qt::WA_TranslucentBackground);

    Button1 = new QPushButton(QStringLiteral("&Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(59, 104, 75, 25);
    // As the default button, it is pressed by Enter.
    Button1->setDefault(true);
    Button1->setFocus();
}

void TAboutBox::Button1Click()
{
    // close() on a QDialog hides it. Nothing here sets delete-on-close, so the dialog can be shown
    // again.
    close();
}

} // namespace mailbox
