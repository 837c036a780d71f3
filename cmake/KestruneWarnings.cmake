# One set of warnings for every target of ours: JUCE's recommended set
# (juce_recommended_warning_flags in JUCE 8.0.8's JUCEHelperTargets.cmake),
# written out here because the JUCE-free builds (sanitizers, fuzzer, the
# macOS companion) have no JUCE to take it from. JUCE's own modules and the
# AAX SDK keep theirs: they come in as system headers (see
# kestrune_use_plugin and kestrune_use_aax_sdk), so what a build prints
# about them is not mixed with what it prints about us.
add_library(kestrune_warnings INTERFACE)
if(MSVC)
    target_compile_options(kestrune_warnings INTERFACE /W4)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(kestrune_warnings INTERFACE
        -Wall -Wshadow-all -Wshorten-64-to-32 -Wstrict-aliasing -Wuninitialized -Wunused-parameter
        -Wconversion -Wsign-compare -Wint-conversion -Wconditional-uninitialized -Wconstant-conversion
        -Wsign-conversion -Wbool-conversion -Wextra-semi -Wunreachable-code -Wcast-align
        -Wshift-sign-overflow -Wmissing-prototypes -Wnullable-to-nonnull-conversion -Wno-ignored-qualifiers
        -Wswitch-enum -Wpedantic -Wdeprecated -Wfloat-equal -Wmissing-field-initializers
        $<$<COMPILE_LANGUAGE:CXX>:-Wzero-as-null-pointer-constant -Wunused-private-field -Woverloaded-virtual
                                  -Wreorder -Winconsistent-missing-destructor-override>)
else()
    target_compile_options(kestrune_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wstrict-aliasing -Wuninitialized -Wunused-parameter -Wsign-compare
        -Wsign-conversion -Wunreachable-code -Wcast-align -Wno-implicit-fallthrough -Wno-maybe-uninitialized
        -Wno-ignored-qualifiers -Wno-multichar -Wswitch-enum -Wredundant-decls -Wno-strict-overflow -Wshadow
        -Wfloat-equal -Wmissing-field-initializers
        $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual -Wreorder -Wzero-as-null-pointer-constant>)
endif()
