// Picture codecs: placeholder so the library has a source.
namespace rb {}
