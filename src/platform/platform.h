#pragma once
// src/platform: the operating system's edge. Each concern has one small
// header here (fs.h, signals.h, terminal.h, paths.h, ...); the rest of the
// code includes those and never a system header of its own, and no OS
// #ifdef stands outside this folder. This header declares nothing: it is
// the folder's map.
//
// Each implementation file is named for the system it needs, and the build
// takes one list per system (cmake/core_sources.cmake):
//   name.cpp           every system (written against the headers above)
//   name_posix.cpp     any POSIX system: POSIX calls only
//   name_linux.cpp     Linux only: its system calls, /proc, its file systems
//   name_windows.cpp   Windows
// Linux builds the _posix and _linux files, Windows the _windows files.
//
// macOS is planned for, not built. Its port keeps the _posix files (not
// yet compiled there) and supplies in name_darwin.cpp files what the Linux
// list supplies:
//   fs_folder_linux.cpp      posix::makeFolderOf, the Folder on an open
//                            descriptor: opening beneath it with no link
//                            followed (Linux: O_PATH, openat2), listing,
//                            renaming with and without replacing
//                            (renameat2)
//   fs_attributes_linux.cpp  posix::fileAttribute, posix::setFileAttribute
//                            (macOS's xattr calls take extra arguments)
//   paths_linux.cpp          executablePath (Linux: /proc/self/exe)
//   signals_linux.cpp        SignalCatcher (Linux: sigtimedwait)
//   local_names_linux.cpp    localNameProblem, namesFoldCase, foldCase
//                            (APFS folds case by default, as Windows does)
//   package_owner_linux.cpp  packageOwner (dpkg and rpm databases)
//   pipe_linux.cpp           posix::openPipe (Linux: pipe2)
// fs_linux.h declares the openat2 pieces only Linux's tests reach.
