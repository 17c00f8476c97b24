// The doc texts of RecipesStore's methods, as help() and IDEs show them.
#pragma once

namespace recipes {

extern const char doc_run_recipe_by_name[];
extern const char doc_text_recipe[];
extern const char doc_table_recipe[];
extern const char doc_chart_recipe[];
extern const char doc_get_existing_plot_dict[];

}  // namespace recipes
