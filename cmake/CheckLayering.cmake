# Fails when a folder includes from a folder above it, or when the non-visual core includes a Qt Gui or Widgets
# header. The linker holds the same order for the targets (each links only what is below it); this check also
# covers headers, which no linker sees.
# Run with: cmake -DROOT=<source dir> -P CheckLayering.cmake
cmake_minimum_required(VERSION 3.25)

# Each folder of the program, bottom up, with the folders of the program it may include.
set(allowed_base "")
set(allowed_model "")
set(allowed_http base)
set(allowed_backend base model)
set(allowed_bridge base model http backend)
set(allowed_session base model http backend bridge)
set(allowed_theme "")
set(allowed_widgets theme)
set(allowed_dialogs base theme widgets)
set(allowed_screens base model http backend bridge session theme widgets dialogs)
set(allowed_app base model http backend bridge session theme widgets dialogs screens)
set(allowed_host base model http backend bridge session theme widgets dialogs screens app)
# The development tools stand on the core only: none of them draws with the program's widgets.
set(allowed_tools base model http backend bridge)
set(core_folders base model http backend bridge session)

set(project_folders base model http backend bridge session theme widgets dialogs screens app host tools)

set(violations "")
foreach(folder IN LISTS project_folders)
    file(GLOB_RECURSE sources "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" target "${line}")
            if(NOT target STREQUAL folder AND target IN_LIST project_folders AND NOT target IN_LIST allowed_${folder})
                string(APPEND violations "${source}: ${folder}/ may not include ${target}/: ${line}\n")
            endif()
        endforeach()
        if(folder IN_LIST core_folders)
            file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](QtWidgets|QtGui|QtSvg|QWidget|QApplication|QGuiApplication|QDialog|QLabel|QPushButton|QLineEdit|QMainWindow|QLayout|QVBoxLayout|QHBoxLayout|QIcon|QPixmap|QImage|QPainter|QFont|QColor|QClipboard|QDesktopServices)")
            foreach(line IN LISTS lines)
                string(APPEND violations "${source}: the non-visual core may not include GUI headers: ${line}\n")
            endforeach()
        endif()
    endforeach()
endforeach()
if(violations)
    message(FATAL_ERROR "Layering broken:\n${violations}")
endif()
message(STATUS "Every folder includes only from the folders below it")
