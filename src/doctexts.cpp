// Laid out as the doc text of a method written in a class body: the first line
// starts at once, the others carry the body's eight-space indentation, and the
// text ends where the closing quotes would stand.
#include "doctexts.hpp"

namespace recipes {

// Defines the help texts as constant character arrays, each joined by the compiler from adjacent
// literals into one null-terminated string. Including the header matters: its extern declarations
// give these const arrays external linkage, which const would otherwise deny them at namespace
// scope. When such an array is the doc of a FunctionSpec, new_function decodes it as UTF-8 into
// the function's __doc__. Every line break must be written as \n, since the ends of the source
// lines add nothing.
const char doc_run_recipe_by_name[] =
    "Get recipe from recipes dict using name and execute with given kwargs.\n"
    "        :param name: str: name of the recipe\n"
    "        :return: objects expected to return from the recipe\n"
    "        ";

// The doubled braces reach the reader unchanged because new_function uses PyUnicode_FromString,
// which does no formatting. Blank lines carry no indentation; inspect.cleandoc ignores them when
// it works out the common margin of eight spaces to strip.
const char doc_text_recipe[] =
    "Run custom text recipe.\n"
    "        :param name: str: name of the recipe\n"
    "        :return: obj: rendered text\n"
    "\n"
    "        :Example:\n"
    "\n"
    "        When writing templates using jinja2, you can use;\n"
    "        - DOCX -> {{ recipes.text_recipe('foo') }}\n"
    "        - MD -> {{ recipes.text_recipe('foo') }}\n"
    "\n"
    "        Then pass the tarvek config;\n"
    "\n"
    "        def my_custom_function(n1, n2) {\n"
    "            return n1 + n2\n"
    "        }\n"
    "\n"
    "        config.recipes = {\n"
    "            \"foo\": [\n"
    "                my_custom_function,\n"
    "                {n1: 2, n2: 5},\n"
    "            ]\n"
    "        }\n"
    "        ";

// In the example, n_top=2 reaches df.head, so the rows for Tom and Nick remain and the third is
// dropped. The double quotes around foo need escaping inside the literal, while the single quotes
// do not.
const char doc_table_recipe[] =
    "Run custom table recipe.\n"
    "        :param name: str: name of the recipe\n"
    "        :return: obj: rendered table\n"
    "\n"
    "        :Example:\n"
    "\n"
    "        When writing templates using jinja2, you can use;\n"
    "        - DOCX -> {{p recipes.table_recipe('foo') }}\n"
    "        - MD -> {{ recipes.table_recipe('foo') }}\n"
    "\n"
    "        Then pass the tarvek config;\n"
    "\n"
    "        def my_custom_table_recipe(n_top):\n"
    "            # A small table of people: a name and an age each\n"
    "            df = pd.DataFrame({'Name': ['Tom', 'Nick', 'Juli'], 'Age': [20, 21, 19]})\n"
    "            # Keep only the first rows\n"
    "            return df.head(n_top)\n"
    "\n"
    "        config.recipes = {\n"
    "            \"foo\": [\n"
    "                my_custom_table_recipe,\n"
    "                dict(n_top=2),\n"
    "            ]\n"
    "        }\n"
    "        ";

// The example returns the figure itself, which suits the steps mirrored in bench/capi_floor.cpp,
// where the recipe's result has savefig called on it and is then passed to plt.close. Its numbers
// give 200 samples from 0.0 up to but not including 2.0, which is two full periods of a curve
// between 0 and 2.
const char doc_chart_recipe[] =
    "Run custom chart recipe.\n"
    "        :param name: str: name of the recipe\n"
    "        :return: obj: rendered plot image\n"
    "\n"
    "        :Example:\n"
    "\n"
    "        When writing templates using jinja2, you can use;\n"
    "        - DOCX -> {{ recipes.chart_recipe('foo') }}\n"
    "        - MD -> {{ recipes.chart_recipe('foo') }}\n"
    "\n"
    "        Then pass the tarvek config;\n"
    "\n"
    "        def my_custom_chart_recipe(start, stop, interval):\n"
    "            # A sine curve sampled from start to stop\n"
    "            t = np.arange(start, stop, interval)\n"
    "            s = 1 + np.sin(2 * np.pi * t)\n"
    "            # Draw it into a new figure\n"
    "            fig, ax = plt.subplots()\n"
    "            ax.plot(t, s)\n"
    "            ax.set(xlabel='time (s)', ylabel='voltage (mV)', title='A sine curve')\n"
    "            ax.grid()\n"
    "            return fig\n"
    "\n"
    "        config.recipes = {\n"
    "            \"foo\": [\n"
    "                my_custom_chart_recipe,\n"
    "                dict(start=0.0, stop=2.0, interval=0.01),\n"
    "            ]\n"
    "        }\n"
    "        ";

// The opening sentence runs over four lines, so a tool that shows only the first line cuts it
// short. The lines after :return: are indented by twelve spaces, so four remain once the common
// eight are stripped, which marks them as its continuation.
const char doc_get_existing_plot_dict[] =
    "Lookup plot based on absolute path, return tuple: dict\n"
    "        containing absolute path, text description and rendered plot that can\n"
    "        be shown in the generated report document and boolean flag that is True if\n"
    "        plot already exists and otherwise False\n"
    "        :param path: str: absolute path of the plot\n"
    "        :param desc: str: text description of the plot\n"
    "        :return: tuple: (dict, bool) dictionary containing\n"
    "            absolute plot path, plot description and rendered plot object\n"
    "            and boolean flag if plot already exists\n"
    "        ";

}  // namespace recipes
