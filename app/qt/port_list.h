// A drop-down list of MIDI ports, named for assistive technology by its
// label ("MIDI IN"), not by the port it shows.
//
// On Linux Qt's accessible combo box gives the shown entry as its name too,
// so a screen reader read both lists as "VEXA Q Series" and told them apart
// only by the labelled-by relation. This one's name is its accessible name;
// the shown entry stays its value.
#pragma once

#include <QComboBox>

namespace q4m::app::qt {

class PortList : public QComboBox {
  public:
    explicit PortList(QWidget* parent);
};

}  // namespace q4m::app::qt
