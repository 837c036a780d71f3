# One set of warnings for every target of ours, as JUCE's templates link
# juce_recommended_warning_flags into theirs. JUCE's own modules keep theirs.
add_library(kestrune_warnings INTERFACE)
if(MSVC)
    target_compile_options(kestrune_warnings INTERFACE /W4)
else()
    target_compile_options(kestrune_warnings INTERFACE -Wall -Wextra)
endif()
