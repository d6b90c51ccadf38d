// Where the control page sends its requests: the handler's URL, relative to
// the page. A deployment that runs the handler elsewhere serves its own copy
// of this file beside the page (deploy/ptz-busybox-httpd: cgi-bin/ptz).
export const ENDPOINT = 'ptz';
