// The gallery page: the user's assets month by month as thumbnails that open in the viewer.
// One lazy loader for the whole wall: the pictures of each reply join it as they come, and
// pictures it has handled already are left alone.
var lazyLoader = null;
function lazyLoad(images) {
  if (!lazyLoader) {
    lazyLoader = $(images).Lazy({ chainable: false });
  } else {
    lazyLoader.addItems(images);
    lazyLoader.update(true); // throttled, as on scrolling
  }
}

function getMimeType(name) {
  var ext = name.substring(name.lastIndexOf(".") + 1).toLowerCase();
  switch (ext) {
    case "jpg":
    case "jpeg":
      return "image/jpeg";
    case "png":
      return "image/png";
    case "webp":
      return "image/webp";
    case "dng":
      return "image/DNG";
    case "tif":
    case "tiff":
      return "image/tiff";
    case "heif":
      return "image/heif";
    case "heic":
      return "image/heic";
    case "zip":
      return "livephoto/zip";
    case "3gp":
      return "video/3gpp";
    case "3g2":
      return "video/3gpp2";
    case "mov":
      return "video/mp4";
    case "mp4":
      return "video/mp4";
    case "avi":
      return "video/x-msvideo";
    case "mpg":
    case "mpeg":
      return "video/mpeg";
    case "webm":
      return "video/webm";
    default:
      return "";
  }
}

function addThumbnail(links, name) {
  var type = getMimeType(name);
  var a = document.createElement("a");
  a.href = CONFIG.getAssetUrl(name);
  a.title = name;
  a.setAttribute("data-type", type);
  a.setAttribute("data-gallery", "");
  var box = document.createElement("div");
  box.className = type.indexOf("image") === 0 ? "image-thumbnail" : "video-thumbnail";
  var img = document.createElement("img");
  img.className = "lazy";
  img.setAttribute("data-src", CONFIG.getPreviewUrl(name));
  box.appendChild(img);
  a.appendChild(box);
  links.appendChild(a);
  return img;
}

function fetchMonthLevelMerkleTree(onMonth, onDone) {
  $.ajax({
    url: CONFIG.getMonthLevelMerkleTreeUrl(),
    type: "GET",
    dataType: "json",
    success: function (tree) {
      var years = tree.Years || [];
      var pending = [];
      for (var y = years.length - 1; y >= 0; y--) {
        var months = years[y].Months || [];
        for (var m = months.length - 1; m >= 0; m--) {
          pending.push(onMonth(years[y].Year, months[m].Month));
        }
      }
      $.when.apply($, pending).always(onDone);
    },
    error: function (xhr, status, err) {
      alert(polyglot.t("FetchError"));
      console.log(err, xhr.status);
    }
  });
}

function fetchAssetLevelMerkleTree() {
  var links = document.getElementById("links");
  var left = 0;
  fetchMonthLevelMerkleTree(function (year, month) {
    left++;
    var done = $.Deferred();
    $.ajax({
      url: CONFIG.getAssetLevelMerkleTreeUrl(year, month),
      type: "GET",
      dataType: "json",
      success: function (data) {
        var days = data.Days || [];
        var added = [];
        for (var d = days.length - 1; d >= 0; d--) {
          var assets = days[d].Assets || [];
          for (var i = 0; i < assets.length; i++) added.push(addThumbnail(links, assets[i].Name));
        }
        lazyLoad(added);
      },
      error: function (xhr, status, err) {
        alert(polyglot.t("FetchError"));
        console.log(err, xhr.status);
      },
      complete: function () {
        done.resolve();
      }
    });
    return done.promise();
  }, function () {
    console.log("all done!");
  });
}

$(function () {
  $.ajaxSetup({ headers: { Authorization: "token=" + sessionStorage.getItem("token") } });
  if (!sessionStorage.getItem("token")) {
    window.location.href = "/";
    return;
  }
  $("#logout").text(polyglot.t("Logout") + sessionStorage.getItem("username"));
  $("#logout").on("click", function (e) {
    e.preventDefault();
    sessionStorage.removeItem("token");
    sessionStorage.removeItem("userid");
    sessionStorage.removeItem("username");
    window.location.href = "/";
  });

  fetchAssetLevelMerkleTree();

  $("#blueimp-gallery").on("slide", function (event, index, slide) {
    $("video").each(function () {
      this.pause();
    });
    $(slide).find("video").each(function () {
      var p = this.play();
      if (p && p.catch) p.catch(function () {});
    });
  });
  $("#blueimp-gallery").on("deleted", function (event, index) {
    $("#links").children().eq(index).remove();
  });
});
