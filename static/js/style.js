// Shared page helpers.
// ShowAlert fills the element with a Bootstrap alert of the given type (success,
// danger, ...) and empties it again after showtime milliseconds (3000 by default).
function ShowAlert(element, content, type, showtime) {
  if (showtime === undefined) showtime = 3000;
  var box = $('<div class="alert" role="alert"></div>').addClass('alert-' + type).text(content);
  $(element).empty().append(box).show();
  setTimeout(function () {
    $(element).empty();
  }, showtime);
}
