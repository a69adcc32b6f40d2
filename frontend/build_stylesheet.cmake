# Script mode: SOURCE_DIR (the repository), OUT (the stylesheet to write).
set(cli ${SOURCE_DIR}/node_modules/tailwindcss/lib/cli.js)
set(stand_in "/* tavio: stylesheet not built")
find_program(NODE node)
set(reason "")
if(NOT NODE)
  set(reason "node was not found")
elseif(NOT EXISTS ${cli})
  set(reason "tailwindcss is not installed (run scripts/setup)")
else()
  get_filename_component(dir ${OUT} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(
    COMMAND ${NODE} ${cli} -c ${SOURCE_DIR}/frontend/tailwind.config.js
            -i ${SOURCE_DIR}/frontend/styles/tailwind.input.css -o ${OUT}.tmp --minify
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 AND EXISTS ${OUT}.tmp)
    file(RENAME ${OUT}.tmp ${OUT})
    return()
  endif()
  set(reason "tailwindcss failed (${rc}): ${err}")
endif()
message(WARNING "The page stylesheet was not built: ${reason}")
string(REPLACE "*/" "* /" reason "${reason}")
file(WRITE ${OUT} "${stand_in}: ${reason} */\n")
