#pragma once

#include <QImage>
#include <QString>

// How Qt Svg draws an icon of assets/icons at `pixels` x `pixels` (the coverage in opaque black on transparent): the
// picture the program's own path reader must match. One file per kind of system: drawn by Qt Svg where it is
// built (icon_reference_svg.cpp), read from the pictures a Linux run of this test wrote where it is not
// (icon_reference_files.cpp: PELTO_ICON_REFERENCES names their folder). A null image when there is none.
QImage referenceIcon(const QString& name, int pixels);

// Where the references come from, for the test's messages.
QString referenceSource();
