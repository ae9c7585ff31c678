# Writes one language's resource texts from the engine's tables in SOURCE:
# every entry {id, "English" "more", "Japanese" "more"} of the StringTable
# array becomes id, "text" of a STRINGTABLE, and every entry
# {ControlText::Name, "English", "Japanese"} of the ControlTable array a macro
# Q4M_TEXT_Name for the dialog templates (adjacent literals joined, as C joins
# them). COLUMN picks the text: 1 English, 2 Japanese. The output is UTF-8.
# cmake -DSOURCE=engine/strings.cpp -DCOLUMN=2 -DOUTPUT=strings_ja.rc -P string_table_rc.cmake
file(READ ${SOURCE} source)
if(NOT COLUMN MATCHES "^[12]$")
    message(FATAL_ERROR "COLUMN must be 1 (English) or 2 (Japanese), not '${COLUMN}'")
endif()

# The body of the array NAME (between its "{{" and the first "}};").
function(table_body name out)
    string(FIND "${source}" "${name}{{" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "no ${name} found in ${SOURCE}")
    endif()
    string(LENGTH "${name}{{" skip)
    math(EXPR start "${start} + ${skip}")
    string(SUBSTRING "${source}" ${start} -1 rest)
    string(FIND "${rest}" "}};" end)
    string(SUBSTRING "${rest}" 0 ${end} body)
    if(body MATCHES ";")
        message(FATAL_ERROR "a ';' in ${name}: extend ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    set(${out} "${body}" PARENT_SCOPE)
endfunction()

# The text of column COLUMN of one entry (its part after the key), checked
# for escapes the resource compiler would read otherwise than C does.
function(entry_text key after out)
    string(REGEX MATCHALL "\"([^\"\\\\]|\\\\.)*\"|," tokens "${after}")
    set(column 1)
    set(text "")
    foreach(token IN LISTS tokens)
        if(token STREQUAL ",")
            math(EXPR column "${column} + 1")
        elseif(column EQUAL COLUMN)
            string(REGEX REPLACE "^\"(.*)\"$" "\\1" token "${token}")
            string(APPEND text "${token}")
        endif()
    endforeach()
    if(NOT column EQUAL 2 AND NOT column EQUAL 3)
        message(FATAL_ERROR "entry ${key} does not have two texts")
    endif()
    string(REPLACE "\\n" "" rest "${text}")
    if(rest MATCHES "\\\\")
        message(FATAL_ERROR "text ${key} holds an escape other than \\n: extend ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# UTF-8 for the resource compiler, whatever its default code page.
set(rc "// Generated from ${SOURCE}; do not edit.\n#pragma code_page(65001)\n")

table_body(ControlTable controls)
string(REGEX MATCHALL "\\{ControlText::[A-Za-z]+,[^}]*\\}" entries "${controls}")
if(NOT entries)
    message(FATAL_ERROR "no ControlTable entries found in ${SOURCE}")
endif()
foreach(entry IN LISTS entries)
    string(REGEX MATCH "^\\{ControlText::([A-Za-z]+),(.*)\\}$" _ "${entry}")
    set(name ${CMAKE_MATCH_1})
    entry_text(${name} "${CMAKE_MATCH_2}" text)
    string(APPEND rc "#undef Q4M_TEXT_${name}\n#define Q4M_TEXT_${name} \"${text}\"\n")
endforeach()

table_body(StringTable strings)
string(REGEX MATCHALL "\\{[0-9]+,[^}]*\\}" entries "${strings}")
if(NOT entries)
    message(FATAL_ERROR "no string table entries found in ${SOURCE}")
endif()
string(APPEND rc "STRINGTABLE\nBEGIN\n")
foreach(entry IN LISTS entries)
    string(REGEX MATCH "^\\{([0-9]+),(.*)\\}$" _ "${entry}")
    set(id ${CMAKE_MATCH_1})
    entry_text(${id} "${CMAKE_MATCH_2}" text)
    string(APPEND rc "    ${id}, \"${text}\"\n")
endforeach()
string(APPEND rc "END\n")
file(WRITE ${OUTPUT}.tmp "${rc}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
