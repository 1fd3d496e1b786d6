#pragma once

#include <QTest>

#include <memory>

namespace quill::test {

// The mailbox's window as a start makes it (FormCreate, then shown), once it
// is on screen; null when it never appears.
template <typename Form>
std::unique_ptr<Form> OpenShownForm()
{
    auto form = std::make_unique<Form>();
    form->FormCreate();
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return nullptr;
    return form;
}

} // namespace quill::test
