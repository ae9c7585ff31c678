// A field that shows text the user may select and copy but not change (the
// status line, the step counter, the About box's title).
//
// Qt's accessible line edit reports every line edit as editable, read-only
// or not, so a screen reader would announce these as fields to type into.
// These report themselves read-only only, with the same text interface.
// A text cut off at the field's edge is whole in its tooltip, and the field
// scrolls under the cursor keys and the mouse as any line edit.
#pragma once

#include <QLineEdit>

namespace q4m::app::qt {

class ReadOnlyField : public QLineEdit {
  public:
    explicit ReadOnlyField(QWidget* parent);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateToolTip();
};

}  // namespace q4m::app::qt
