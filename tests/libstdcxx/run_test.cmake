# Compiles one of GCC's libstdc++ tests and, for dg-do run, runs it, as
# CMakeLists.txt decided from its DejaGnu lines. Lists arrive joined by @@.
#
#   MODE      run | link | compile | preprocess | assemble (compile to assembly, none of
#             SCANS_NOT in it) | fail (compile fails with every ERRORS
#             pattern in the output and no error that no ERRORS or PRUNES
#             pattern matches)
#   SOURCE CXX FLAGS LIBS EMULATOR WORK

foreach(var FLAGS LIBS ERRORS PRUNES SCANS_NOT EMULATOR)
    string(REPLACE "@@" ";" ${var} "${${var}}")
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{GCC_COLORS} "")

if(MODE STREQUAL "run" OR MODE STREQUAL "link")
    set(output_args ${SOURCE} -o ${WORK}/test ${LIBS})
elseif(MODE STREQUAL "assemble")
    set(output_args -S ${SOURCE} -o ${WORK}/test.s)
elseif(MODE STREQUAL "preprocess")
    set(output_args -E ${SOURCE} -o ${WORK}/test.i)
else()
    set(output_args -c ${SOURCE} -o ${WORK}/test.o)
endif()

execute_process(COMMAND ${CXX} ${FLAGS} ${output_args}
    WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE compiled
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)

if(MODE STREQUAL "fail")
    if(compiled EQUAL 0)
        message(FATAL_ERROR "compiled, but errors were expected:\n${ERRORS}")
    endif()
    foreach(pattern ${ERRORS})
        if(NOT out MATCHES "${pattern}")
            message(FATAL_ERROR "expected error '${pattern}' not reported:\n${out}")
        endif()
    endforeach()
    string(REPLACE ";" "," out_lines "${out}")
    string(REPLACE "\n" ";" out_lines "${out_lines}")
    foreach(line ${out_lines})
        if(NOT line MATCHES "(^|: )(fatal )?error: ")
            continue()
        endif()
        set(expected FALSE)
        foreach(pattern ${ERRORS} ${PRUNES})
            if(line MATCHES "${pattern}")
                set(expected TRUE)
            endif()
        endforeach()
        if(NOT expected)
            message(FATAL_ERROR "excess error: ${line}\n${out}")
        endif()
    endforeach()
    return()
endif()

if(NOT compiled EQUAL 0)
    message(FATAL_ERROR "compilation failed:\n${out}")
endif()

if(MODE STREQUAL "assemble")
    file(READ ${WORK}/test.s assembly)
    foreach(pattern ${SCANS_NOT})
        if(assembly MATCHES "${pattern}")
            message(FATAL_ERROR "'${pattern}' found in the assembly")
        endif()
    endforeach()
    return()
endif()

if(MODE STREQUAL "run")
    execute_process(COMMAND ${EMULATOR} ${WORK}/test
        WORKING_DIRECTORY ${WORK}
        RESULT_VARIABLE ran
        OUTPUT_VARIABLE run_out
        ERROR_VARIABLE run_out)
    if(NOT ran EQUAL 0)
        message(FATAL_ERROR "the test exited with ${ran}:\n${run_out}")
    endif()
endif()
file(REMOVE_RECURSE ${WORK})
