# The fuzz targets replayed on every input it ever crashed on and on its seeds.
if(TARGET fuzz_replay)
  add_test(NAME fuzz_regressions
           COMMAND fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/regressions ${PROJECT_SOURCE_DIR}/fuzz/corpus)
endif()
if(TARGET fuzz_model_replay)
  add_test(NAME fuzz_model_regressions
           COMMAND fuzz_model_replay ${PROJECT_SOURCE_DIR}/fuzz/regressions ${PROJECT_SOURCE_DIR}/fuzz/corpus)
endif()
if(TARGET fuzz_export_replay)
  add_test(NAME fuzz_export_regressions
           COMMAND fuzz_export_replay ${PROJECT_SOURCE_DIR}/fuzz/regressions
                   ${PROJECT_SOURCE_DIR}/fuzz/corpus)
endif()
if(TARGET fuzz_model_text_replay)
  add_test(NAME fuzz_model_text_regressions COMMAND fuzz_model_text_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus-model-text)
endif()
if(TARGET fuzz_bin_replay)
  add_test(NAME fuzz_bin_regressions
           COMMAND fuzz_bin_replay ${PROJECT_SOURCE_DIR}/fuzz/regressions
                   ${PROJECT_SOURCE_DIR}/fuzz/corpus)
endif()
