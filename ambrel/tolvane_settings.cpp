// placeholder replaced by the GUI settings catalogue
namespace ambrel {}
