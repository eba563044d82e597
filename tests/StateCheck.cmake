# Fails when a source file keeps mutable state outside any object: a variable at namespace
# scope that is not a constant, or a static inside a function (a function-local singleton).
# Every queue, pool, gate, seam and mark that lives for the process is a member of the state
# object that owns it instead, made and destroyed in one place and passed to its users.
#
# Exempt: constexpr and const variables (constants and tables of constants), static_assert,
# static member functions. thread_local variables are not exempt: a per-thread cache is state
# that a reader cannot see in any signature either.
#
# Line-based, on clang-format's layout: a declaration at namespace scope starts in column 0,
# one in a function or class body is indented. A variable initialised with parentheses
# ("Mutex g_lock(args);") reads as a function declaration and is not found.
# Run as: cmake -DSRC=<src dir> -P StateCheck.cmake
cmake_policy(SET CMP0054 NEW)
cmake_policy(SET CMP0007 NEW)

# Every folder of src/.
set(checked_folders platform core db net proto mail app)
set(checked_files "")

# The few that cannot be members, each a file and the name it declares, with the reason:
# - the live instance behind each layer's accessor (Core(), Net(), App()): the one way the
#   layers above reach the state object that ServerState owns, set by its constructor and
#   cleared by its destructor;
# - the last socket error of the calling thread: read right after the failing call on the same
#   thread, as errno is, behind interfaces that return only a byte count;
# - the toolkit's message handler that ours replaced: the toolkit calls ours with no context,
#   from any thread, until the process ends, after every state object has gone.
set(allowed
    "core/CoreState.cpp|g_core"
    "net/NetState.cpp|g_net"
    "app/ServerState.cpp|g_app"
    "platform/Socket.cpp|t_lastError"
    "app/Application.cpp|g_qtHandler")

set(files "")
foreach(folder ${checked_folders})
    file(GLOB_RECURSE found RELATIVE ${SRC} ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp)
    list(APPEND files ${found})
endforeach()
list(APPEND files ${checked_files})

set(bad "")
foreach(f ${files})
    file(READ ${SRC}/${f} text)
    # Protect what CMake's lists would take apart, then split into lines.
    string(REPLACE "\\" "@BS@" text "${text}")
    string(REPLACE ";" "@SC@" text "${text}")
    string(REPLACE "[" "@LB@" text "${text}")
    string(REPLACE "]" "@RB@" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(n 0)
    set(in_comment FALSE)
    foreach(line IN LISTS lines)
        math(EXPR n "${n} + 1")
        if(in_comment)
            if(line MATCHES "\\*/")
                set(in_comment FALSE)
            endif()
            continue()
        endif()
        if(line MATCHES "^[ \t]*/\\*" AND NOT line MATCHES "\\*/")
            set(in_comment TRUE)
            continue()
        endif()
        string(REGEX REPLACE "//.*$" "" code "${line}")
        string(REGEX REPLACE "\"([^\"\\\\]|@BS@.)*\"" "\"\"" code "${code}")
        if(code MATCHES "^[ \t]*$")
            continue()
        endif()

        # A static or thread_local inside a function or class body.
        if(code MATCHES "^[ \t]+(static|thread_local)[ \t]")
            if(code MATCHES "^[ \t]+static[ \t]+(constexpr|const)[ \t]" OR
               code MATCHES "^[ \t]+static_assert")
                continue()
            endif()
            # A static member function: its parenthesis comes before any '=', ';' or '{'.
            set(head "${code}")
            string(REGEX REPLACE "@SC@.*$" "" head "${head}")
            string(REGEX REPLACE "=.*$" "" head "${head}")
            string(REGEX REPLACE "\\{.*$" "" head "${head}")
            if(head MATCHES "\\(" AND NOT code MATCHES "thread_local")
                continue()
            endif()
            string(STRIP "${code}" shown)
            list(APPEND bad "${f}:${n}: static state in a body: ${shown}")
            continue()
        endif()

        # A declaration at namespace scope.
        if(NOT code MATCHES "^[A-Za-z_]")
            continue()
        endif()
        if(code MATCHES "^(namespace|class|struct|union|enum|using|template|typedef|friend|extern|constexpr|const[ \t]|consteval|static_assert|public:|private:|protected:|Q_[A-Z_]+|inline[ \t]+constexpr|inline[ \t]+const[ \t]|static[ \t]+constexpr|static[ \t]+const[ \t]|static[ \t]+inline[ \t]+constexpr)")
            continue()
        endif()
        # Template arguments may hold parentheses (std::function<void(int)>): drop them first.
        set(decl "${code}")
        foreach(i RANGE 4)
            string(REGEX REPLACE "<[^<>]*>" "" decl "${decl}")
        endforeach()
        string(REGEX REPLACE "@LB@@LB@[^@]*@RB@@RB@" "" decl "${decl}")
        # An operator's name may hold '=' or '(' (operator=, operator()).
        string(REGEX REPLACE "operator[^(]*\\(" "(" decl "${decl}")
        string(REGEX MATCH "[=({]|@SC@" first "${decl}")
        if("${first}" STREQUAL "" OR "${first}" STREQUAL "(")
            continue()  # a function, or no declaration on this line
        endif()
        set(exempt FALSE)
        foreach(entry ${allowed})
            string(REPLACE "|" ";" pair "${entry}")
            list(GET pair 0 allowed_file)
            list(GET pair 1 allowed_name)
            if(f STREQUAL allowed_file AND decl MATCHES "[^A-Za-z0-9_]${allowed_name}[^A-Za-z0-9_]")
                set(exempt TRUE)
            endif()
        endforeach()
        if(exempt)
            continue()
        endif()
        string(STRIP "${code}" shown)
        list(APPEND bad "${f}:${n}: mutable at namespace scope: ${shown}")
    endforeach()
endforeach()

list(LENGTH files count)
list(JOIN checked_files " " shown_files)
if(bad)
    list(JOIN bad "\n  " text)
    string(REPLACE "@SC@" ";" text "${text}")
    string(REPLACE "@LB@" "[" text "${text}")
    string(REPLACE "@RB@" "]" text "${text}")
    string(REPLACE "@BS@" "\\" text "${text}")
    message(FATAL_ERROR "Mutable state outside any object (make it a member of its owner):\n  ${text}")
endif()
message(STATUS "no mutable namespace-scope or function-static state in ${count} files (${checked_folders} ${shown_files})")
