// The doc texts of RecipesStore's methods, as help() and IDEs show them.
#pragma once

namespace recipes {

extern const char* const doc_run_recipe_by_name;
extern const char* const doc_text_recipe;
extern const char* const doc_table_recipe;
extern const char* const doc_chart_recipe;
extern const char* const doc_get_existing_plot_dict;

}  // namespace recipes
