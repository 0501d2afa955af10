# The Debian package (cpack -G DEB, or scripts/package): the programs and everything the build
# tree keeps in _internal/ go to /usr/lib/pennoak, the commands are linked into /usr/bin, the
# desktop entry, icon and AppStream record go where the desktop looks for them. A marker file
# tells the installed program that its folder belongs to the system: its user files then live
# in the XDG folders.
#
# Installing never builds: scripts/package builds first, and the package test packs the tree
# that is already built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(PENNOAK_PACKAGE_ID org.pennoak.Pennoak)
# The package's version is the program's own.
file(STRINGS ${CMAKE_SOURCE_DIR}/common/app.h pennoak_version_line REGEX "APP_VERSION = ")
string(REGEX MATCH "[0-9][0-9.]*" PENNOAK_VERSION "${pennoak_version_line}")
set(pennoak_lib lib/pennoak)
set(pennoak_programs pennoak pennoak-bridge dure2re-cli du2doro-cli pdf2md_command ocr_win_command
    html2docx_command feedback-cli)
set(pennoak_components dure2re du2doro pdf2md ocr_win html2docx faq feedback)

# In the package every program finds the components beside itself.
set_target_properties(${pennoak_programs} ${pennoak_components} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${pennoak_programs} RUNTIME DESTINATION ${pennoak_lib})
install(TARGETS ${pennoak_components} LIBRARY DESTINATION ${pennoak_lib}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The page, its scripts and the data files, as the build tree holds them in _internal/. The
# icon goes only where the desktop looks for it (below).
file(GLOB pennoak_data_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/*)
list(FILTER pennoak_data_files EXCLUDE REGEX "/(CMakeLists\\.txt|pennoak\\.svg)$")
install(FILES ${pennoak_data_files}
        ${PENNOAK_INTERNAL_DIR}/mermaid.min.js ${PENNOAK_INTERNAL_DIR}/faq_ui.html
        ${CMAKE_SOURCE_DIR}/packaging/packaged
        DESTINATION ${pennoak_lib})
# The page: its first-frame file and every part it loads later (pennoak_page_v1.<part>-<hash>.js,
# named anew by each page build, which removes the parts of earlier ones), matched when packing.
install(DIRECTORY ${PENNOAK_INTERNAL_DIR}/ DESTINATION ${pennoak_lib}
        FILES_MATCHING PATTERN "pennoak_page_v1.*")

# The commands a user types, as links into /usr/lib/pennoak (where the programs find their
# folder through /proc/self/exe). Only names no other package is likely to take: ocr_win and
# feedback stay in /usr/lib/pennoak.
set(pennoak_commands pennoak pennoak-bridge dure2re du2doro pdf2md html2docx)
set(pennoak_links ${CMAKE_BINARY_DIR}/package_links)
file(MAKE_DIRECTORY ${pennoak_links})
foreach(command IN LISTS pennoak_commands)
  file(CREATE_LINK ../lib/pennoak/${command} ${pennoak_links}/${command} SYMBOLIC)
  install(FILES ${pennoak_links}/${command} DESTINATION bin)
endforeach()

set(pennoak_doc ${CMAKE_BINARY_DIR}/package_doc)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${PENNOAK_PACKAGE_ID}.desktop DESTINATION share/applications)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${PENNOAK_PACKAGE_ID}.metainfo.xml.in
               ${pennoak_doc}/${PENNOAK_PACKAGE_ID}.metainfo.xml @ONLY)
install(FILES ${pennoak_doc}/${PENNOAK_PACKAGE_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/data/pennoak.svg DESTINATION share/icons/hicolor/scalable/apps)

# Debian wants its copyright and a compressed changelog in the package's doc folder.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${pennoak_doc}/changelog @ONLY)
add_custom_command(
  OUTPUT ${pennoak_doc}/changelog.gz
  COMMAND gzip -9nc ${pennoak_doc}/changelog > ${pennoak_doc}/changelog.gz
  DEPENDS ${pennoak_doc}/changelog)
add_custom_target(pennoak_package_doc ALL DEPENDS ${pennoak_doc}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${pennoak_doc}/changelog.gz DESTINATION share/doc/pennoak)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pennoak)
set(CPACK_PACKAGE_VERSION ${PENNOAK_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Pennoak developers <pennoak@pennoak.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Markdown editor for office work")
# The extended description; CPack puts the summary above it and indents every line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Pennoak edits Markdown in a window with a live preview. It opens files in\ntheir own encodings (UTF-8, UTF-16, Shift_JIS), Excel workbooks as Markdown\ntables, PDFs and scanned images as text (Tesseract), searches folders, and\nexports to Word and HTML.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Relative to the staging root, where dpkg-shlibdeps runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${pennoak_lib})
# The OCR component opens Tesseract and Leptonica itself (dlopen), out of dpkg-shlibdeps' sight.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libtesseract5, liblept5, tesseract-ocr-jpn, tesseract-ocr-eng")
include(CPack)
